#include "util/conv/text.h"

#include <cstring>

#include <fmt/format.h>

#include "util/conv/quote.h"

namespace relvane::util::conv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there
// do not start one. With len0 set to the number of bytes of the maximal
// ill-formed subpart otherwise (at least 1).
std::size_t SequenceAt(std::string_view s, std::size_t i, std::size_t& bad, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (k >= left) {
      bad = k;
      return 0;
    }
    const unsigned char n = b(k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (n < l || n > h) {
      bad = k;
      return 0;
    }
    cp = (cp << 6) | (n & 0x3F);
  }
  return need;
}

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad;
    char32_t cp;
    std::size_t n = SequenceAt(text, i, bad, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  // Fast path: most fields are plain ASCII or already valid.
  for (; i < text.size();) {
    std::size_t bad;
    char32_t cp;
    std::size_t n = SequenceAt(text, i, bad, cp);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::string(text);
  out.reserve(text.size() + 8);
  out.append(text.substr(0, i));
  while (i < text.size()) {
    std::size_t bad;
    char32_t cp;
    std::size_t n = SequenceAt(text, i, bad, cp);
    if (n == 0) {
      out.append(kReplacement);
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t bad;
    char32_t cp;
    std::size_t n = SequenceAt(text, begin, bad, cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Find the start of the last character: back over at most three
    // continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t bad;
    char32_t cp;
    std::size_t n = SequenceAt(text, start, bad, cp);
    if (n != end - start || !IsUnicodeSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string TrimBufToString(ByteSpan field) {
  const void* zero = field.empty() ? nullptr : std::memchr(field.data(), 0, field.size());
  std::size_t len = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - field.data()) : field.size();
  return ToValidUTF8(std::string_view(reinterpret_cast<const char*>(field.data()), len));
}

std::string_view CutAtCharacter(std::string_view t, std::size_t width) {
  std::size_t len = t.size();
  if (len > width) {
    len = width;
    auto cont = [&](std::size_t i) { return (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80; };
    if (width > 0 && cont(width)) {
      // Byte width continues a character: cut before that character's lead
      // byte. Text that is not UTF-8 there keeps the plain byte cut.
      std::size_t p = width - 1;
      while (p > 0 && width - p < 3 && cont(p)) --p;
      if (static_cast<unsigned char>(t[p]) >= 0xC0) len = p;
    }
  }
  return t.substr(0, len);
}

namespace {

// The text with each zero byte written as \0, for an error message.
std::string ShowZeros(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

}  // namespace

err::Status NoZeroByte(std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return err::Ok();
  return err::Fail(err::Errorf("{} holds a zero byte: {}", what, ShowZeros(Quote(text))));
}

Bytes TrimStringToByte(std::string_view text, std::size_t width) {
  const std::string_view t = CutAtCharacter(TrimUnicodeSpace(text), width);
  Bytes out(width, 0);
  if (!t.empty()) std::memcpy(out.data(), t.data(), t.size());
  return out;
}

err::Result<std::string_view> FieldText(std::string_view what, std::string_view text, std::size_t width,
                                        FieldKind kind) {
  const bool id = kind == FieldKind::kID || kind == FieldKind::kHiddenID;
  // An id is a key: never turned into another key, so nothing is trimmed.
  const std::string_view t = id ? text : TrimUnicodeSpace(text);
  const std::size_t zero = t.find('\0');
  // Trimmed once more after the cut, so that a label never ends in white
  // space and converting a label's own result gives it back unchanged.
  if (kind == FieldKind::kLabel) return TrimUnicodeSpace(CutAtCharacter(t.substr(0, zero), width));
  const bool shown = kind == FieldKind::kName || kind == FieldKind::kID;
  if (id && t.empty()) return err::Fail(err::Errorf("{} is empty", what));
  if (id && TrimUnicodeSpace(t).empty()) {
    if (!shown) return err::Fail(err::Errorf("{} is only white space", what));
    return err::Fail(err::Errorf("{} is only white space: \"{}\"", what, Quote(t)));
  }
  if (zero != std::string_view::npos) {
    if (!shown) return err::Fail(err::Errorf("{} holds a zero byte", what));
    return err::Fail(NoZeroByte(what, t).error());
  }
  if (t.size() > width) {
    if (!shown) return err::Fail(err::Errorf("{} is too long: {} > {}", what, t.size(), width));
    return err::Fail(err::Errorf("{} is too long {}: {} > {}", what, Quote(t), t.size(), width));
  }
  // A read lists a held id that is not UTF-8 with U+FFFD in place of its
  // bytes: such an id names no record it could reach (and may name another
  // one whose id holds U+FFFD itself), so an id holding it addresses nothing.
  if (id && t.find(kReplacement) != std::string_view::npos)
    return err::Fail(err::Errorf("{} holds U+FFFD, which stands for bytes that are not UTF-8: {}", what, Quote(t)));
  return t;
}

}  // namespace relvane::util::conv
