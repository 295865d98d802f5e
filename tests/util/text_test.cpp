#include <gtest/gtest.h>

#include <string>

#include "util/conv/text.h"

namespace relvane::util::conv {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Padded(std::string_view s, std::size_t n) {
  Bytes b = B(s);
  b.resize(n, 0);
  return b;
}

TEST(TrimStringToByte, TrimsCutsAndPads) {
  struct Case {
    std::string in;
    std::size_t width;
    Bytes want;
  };
  const Case cases[] = {
      {"  Door 1  ", 144, Padded("Door 1", 144)},
      {"exactly8", 8, B("exactly8")},
      {"longer than eight", 8, B("longer t")},
      {"", 4, Bytes(4, 0)},
      {" \t\r\n\v\f ", 4, Bytes(4, 0)},
      // U+00A0, U+0085, U+2003, U+3000 and U+FEFF: the first four are white
      // space, the last (zero width no-break space) is not.
      {"\xC2\xA0\xC2\x85" "a b\xE2\x80\x83\xE3\x80\x80", 6, Padded("a b", 6)},
      {"\xEF\xBB\xBF" "x", 6, Padded("\xEF\xBB\xBF" "x", 6)},
      // Never inside a character: "aé" is 61 C3 A9; width 2 keeps only "a".
      {"a\xC3\xA9", 2, Padded("a", 2)},
      {"a\xC3\xA9", 3, B("a\xC3\xA9")},
      // Three- and four-byte characters straddling the end.
      {"ab\xE2\x82\xAC", 4, Padded("ab", 4)},
      {"a\xF0\x9F\x98\x80" "z", 4, Padded("a", 4)},
      {"a\xF0\x9F\x98\x80" "z", 5, Padded("a\xF0\x9F\x98\x80", 5)},
      {"\xC3\xA9", 1, Bytes(1, 0)},
      {"abc", 0, Bytes{}},
      // Not UTF-8 at the cut: the plain byte cut stays.
      {"a\x80\x80\x80\x80\x80", 3, B("a\x80\x80")},
      {"\x80\x80\x80", 1, B("\x80")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimStringToByte(c.in, c.width), c.want) << "'" << c.in << "' width " << c.width;
  }
  EXPECT_EQ(TrimStringToArray<4>("  ab "), (std::array<std::uint8_t, 4>{'a', 'b', 0, 0}));
}

TEST(TrimBufToString, CutsAtTheFirstZeroAndKeepsSpaces) {
  EXPECT_EQ(TrimBufToString(B(std::string("AB\0CD", 5))), "AB");
  EXPECT_EQ(TrimBufToString(Bytes(16, 0)), "");
  EXPECT_EQ(TrimBufToString(B(std::string("\0xyz", 4))), "");
  EXPECT_EQ(TrimBufToString(B("  spaced  ")), "  spaced  ");
  EXPECT_EQ(TrimBufToString(Bytes{}), "");
  // A full field has no closing zero: the whole field is the text.
  auto full = TrimStringToByte("exactly8", 8);
  EXPECT_EQ(TrimBufToString(full), "exactly8");
  EXPECT_EQ(TrimBufToString(TrimStringToByte("  Door 1  ", 144)), "Door 1");
  EXPECT_EQ(TrimBufToString(B("h\xC3\xA9llo")), "h\xC3\xA9llo");
}

TEST(TrimBufToString, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ab\xC3", "ab" + R},                     // a character cut by a device
      {"\xFF" "a", R + "a"},                   // never a UTF-8 byte
      {"\xC0\xAF", R + R},                      // overlong form
      {"\xED\xA0\x80", R + R + R},              // surrogate
      {"\xE2\x82", R},                          // one truncated sequence
      {"\xE2\x82" "x", R + "x"},
      {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // valid four-byte
      {"\x80\x80", R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimBufToString(c.in), c.want) << c.in;
    EXPECT_EQ(ToValidUTF8(c.in), c.want);
  }
}

TEST(TrimUnicodeSpace, StopsAtNonSpaceAndInvalidBytes) {
  EXPECT_EQ(TrimUnicodeSpace("\xE2\x80\xA8 x \xE2\x80\xA9"), "x");
  EXPECT_EQ(TrimUnicodeSpace("\xA0x\xA0"), "\xA0x\xA0") << "a lone 0xA0 byte is not U+00A0";
  EXPECT_TRUE(IsUnicodeSpace(0x1680));
  EXPECT_TRUE(IsUnicodeSpace(0x200A));
  EXPECT_FALSE(IsUnicodeSpace(0x200B));
  EXPECT_FALSE(IsUnicodeSpace(0xFEFF));
}

}  // namespace
}  // namespace relvane::util::conv
