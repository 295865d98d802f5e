/*
 * Checks a QR text and right-aligns it in a zero-filled card field, logging each rejection once,
 * in Reject.
 */
#include "util/qr/qr.h"

#include <algorithm>

#include "util/log/log.h"

namespace relvane::util::qr {

namespace {

err::Status Reject(err::Error e) {
  log::Error(e.Text());
  return err::Fail(std::move(e));
}

}  // namespace

err::Status CheckQRText(std::string_view text) {
  if (text.empty()) return Reject(err::Errorf("Empty QR text: {}", 0));
  if (text.size() > kMaxQRText) return Reject(err::Errorf("Too large QR text: {} > {}", text.size(), kMaxQRText));
  for (char c : text) {
    // Unsigned, so that a byte of 200 is compared and reported as 200, not -56.
    auto b = static_cast<std::uint8_t>(c);
    if (b < 32 || b > 126) return Reject(err::Errorf("Invalid QR character: {}", b));
  }
  return {};
}

err::Result<std::array<std::uint8_t, kMaxQRText>> ConvertToCardData(std::string_view text) {
  if (auto st = CheckQRText(text); !st) return err::Fail(st.error());
  std::array<std::uint8_t, kMaxQRText> data{};
  // The check above limits the text to 32 bytes, so the start stays inside the array; five
  // characters fill indexes 27 to 31.
  std::copy(text.begin(), text.end(), data.end() - static_cast<std::ptrdiff_t>(text.size()));
  return data;
}

}  // namespace relvane::util::qr
