#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/conv/bytes.h"

namespace relvane::util::conv {

// Fixed-width text fields of device records.
//
// Way in (device record to API): TrimBufToString takes the bytes before the
// first zero byte (all of them when there is none) and returns them as valid
// UTF-8: every ill-formed sequence becomes U+FFFD, so the text can always be
// put into a protobuf string. Nothing else is removed; white space stays.
//
// Way out (API to device record): TrimStringToByte drops leading and trailing
// Unicode White_Space, then cuts the text to the width, never inside a
// character, and zero-fills it to exactly the width.

std::string TrimBufToString(ByteSpan field);
inline std::string TrimBufToString(std::string_view field) {
  return TrimBufToString(ByteSpan(reinterpret_cast<const std::uint8_t*>(field.data()), field.size()));
}

Bytes TrimStringToByte(std::string_view text, std::size_t width);

// The same, straight into a record's fixed array.
template <std::size_t N>
std::array<std::uint8_t, N> TrimStringToArray(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  Bytes b = TrimStringToByte(text, N);
  for (std::size_t i = 0; i < N; ++i) out[i] = b[i];
  return out;
}

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed subpart, as decoders commonly do). Valid text comes back
// unchanged.
std::string ToValidUTF8(std::string_view text);

// True when every byte belongs to a well-formed UTF-8 sequence (RFC 3629: no
// overlong forms, surrogates, code points above U+10FFFF, stray continuation
// bytes or sequences cut by the end). Zero bytes are characters like others.
bool IsValidUTF8(std::string_view text);
inline bool IsValidUTF8(ByteSpan bytes) {
  return IsValidUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// True for code points with the Unicode White_Space property.
bool IsUnicodeSpace(char32_t c);

// Drops leading and trailing Unicode White_Space.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace relvane::util::conv
