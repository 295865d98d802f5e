#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "util/err/error.h"

// QR card data: a QR text of 1 to 32 printable ASCII characters, placed at the
// end of a 32-byte card data field.
namespace relvane::util::qr {

inline constexpr std::size_t kMaxQRText = 32;

// Accepts 1 to 32 bytes, each from 32 to 126. Errors (also logged):
// "Empty QR text: 0", "Too large QR text: <length> > 32",
// "Invalid QR character: <first bad byte>".
err::Status CheckQRText(std::string_view text);

// The text checked and placed at the end of 32 zero bytes.
err::Result<std::array<std::uint8_t, kMaxQRText>> ConvertToCardData(std::string_view text);

}  // namespace relvane::util::qr
