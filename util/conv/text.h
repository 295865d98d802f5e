#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/conv/bytes.h"
#include "util/err/error.h"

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

// The first `width` bytes of `t` at most, never ending inside a character
// (text that is not UTF-8 at the cut is cut at the byte).
std::string_view CutAtCharacter(std::string_view t, std::size_t width);

// True for code points with the Unicode White_Space property.
bool IsUnicodeSpace(char32_t c);

// Drops leading and trailing Unicode White_Space.
std::string_view TrimUnicodeSpace(std::string_view text);

// The one conversion of a request text into a device's text field: the
// exact bytes the field will hold, so that the width check, the copy and
// every comparison work on the same bytes.
//
//   kID      a key that names a record (a user id, an operator id): held
//            exactly as given, white space and all, for what a read lists
//            must address that record and nothing else. A device reads a
//            field up to its first zero byte, so an id with a zero byte
//            inside, one longer than the field, and one that is empty or
//            only white space (no record can be named by it) are refused:
//            "<what> is empty", "<what> is only white space: \"<text>\"",
//            "<what> holds a zero byte: <text>" (the zero byte shown as
//            \0), "<what> is too long <text>: <bytes> > <width>". A read
//            lists a held id that is not UTF-8 with U+FFFD in its place, a
//            form that names no record or another one: an id holding
//            U+FFFD is refused, "<what> holds U+FFFD, which stands for
//            bytes that are not UTF-8: <id>" (quoted, util::conv::Quote).
//   kHiddenID as kID, with the text left out of the errors (but for the
//            U+FFFD refusal, which names the id as kID does).
//   kName    an address, a login, a certificate name: loses its surrounding
//            white space, then held whole: a zero byte inside or a text
//            longer than the field is refused as for kID (an empty or blank
//            text is the empty field).
//   kSecret  a password or a key: as kName, with the text left out of the
//            errors: "<what> holds a zero byte", "<what> is too long:
//            <bytes> > <width>".
//   kLabel   a name shown to people: loses its surrounding white space, then
//            up to its first zero byte, cut to the width at a character
//            boundary, without white space at its end after the cut; never
//            refused. A label's result converts to itself.
//
// The result is a part of `text`; FixedText::Assign copies it into a field.
enum class FieldKind : std::uint8_t { kID, kHiddenID, kName, kSecret, kLabel };
// "<what> holds a zero byte: <text>" (each zero byte shown as \0) when the
// text holds one: a name that a reader takes up to its first zero byte.
err::Status NoZeroByte(std::string_view what, std::string_view text);
err::Result<std::string_view> FieldText(std::string_view what, std::string_view text, std::size_t width,
                                        FieldKind kind);

}  // namespace relvane::util::conv
