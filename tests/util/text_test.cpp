#include <gtest/gtest.h>

#include <string>

#include "util/conv/text.h"
#include "util/record/record.h"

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

// The one conversion of a request text into a device field: the bytes the
// field will hold, or the refusal. Each result, put into the field and read
// back, gives itself.
TEST(FieldText, HeldBytesOrRefusal) {
  struct Case {
    const char* name;
    std::string in;
    FieldKind kind;
    std::string want;  // the held bytes, or the error's text
    bool refused;
  };
  const std::string z("u1\0intruder", 11);
  const Case cases[] = {
      {"an id kept exactly, white space and all", " \tab\xE3\x80\x80", FieldKind::kID, " \tab\xE3\x80\x80", false},
      {"an id that fits exactly", "abcdefgh", FieldKind::kID, "abcdefgh", false},
      {"an id one byte over once its blank is counted", "abcdefgh ", FieldKind::kID, "ID is too long abcdefgh : 9 > 8",
       true},
      {"an id whose last character is cut by the width", "abcdefg\xC3\xA9", FieldKind::kID,
       "ID is too long abcdefg\xC3\xA9: 9 > 8", true},
      {"an empty id", "", FieldKind::kID, "ID is empty", true},
      {"an id of blanks", "   ", FieldKind::kID, "ID is only white space: \"   \"", true},
      {"an id of other white space", "\t\xE3\x80\x80", FieldKind::kID, "ID is only white space: \"\t\xE3\x80\x80\"",
       true},
      {"a zero byte inside an id", std::string("u1\0x", 4), FieldKind::kID, "ID holds a zero byte: u1\\0x", true},
      {"a zero byte between blanks is no blank id", std::string(" \0 ", 3), FieldKind::kID,
       "ID holds a zero byte:  \\0 ", true},
      {"a hidden id over the width, its text left out", " 1234567 ", FieldKind::kHiddenID, "ID is too long: 9 > 8", true},
      {"a hidden blank id", " ", FieldKind::kHiddenID, "ID is only white space", true},
      {"a hidden empty id", "", FieldKind::kHiddenID, "ID is empty", true},
      {"a hidden id with a zero byte", std::string("a\0", 2), FieldKind::kHiddenID, "ID holds a zero byte", true},
      {"a hidden id kept exactly", " op ", FieldKind::kHiddenID, " op ", false},
      // U+FFFD is what a read shows for bytes that are not UTF-8: an id
      // holding it names no record, and is refused naming the id.
      {"an id holding U+FFFD", "a\xEF\xBF\xBD", FieldKind::kID,
       "ID holds U+FFFD, which stands for bytes that are not UTF-8: a\xEF\xBF\xBD", true},
      {"a hidden id holding U+FFFD", "\xEF\xBF\xBD", FieldKind::kHiddenID,
       "ID holds U+FFFD, which stands for bytes that are not UTF-8: \xEF\xBF\xBD", true},
      {"an id of other characters of that block", "\xEF\xBF\xBC", FieldKind::kID, "\xEF\xBF\xBC", false},
      {"a name holding U+FFFD is a name", "a\xEF\xBF\xBD", FieldKind::kName, "a\xEF\xBF\xBD", false},
      {"a name that fits exactly", "abcdefgh", FieldKind::kName, "abcdefgh", false},
      {"a name trimmed, then measured", " \t abcdefgh\xE3\x80\x80", FieldKind::kName, "abcdefgh", false},
      {"a name one byte over", "abcdefghi", FieldKind::kName, "ID is too long abcdefghi: 9 > 8", true},
      {"a name whose last character is cut by the width", "abcdefg\xC3\xA9", FieldKind::kName,
       "ID is too long abcdefg\xC3\xA9: 9 > 8", true},
      {"a zero byte inside a name", z.substr(0, 8), FieldKind::kName, "ID holds a zero byte: u1\\0intru", true},
      {"a zero byte at the end of a name", std::string("ab\0", 3), FieldKind::kName, "ID holds a zero byte: ab\\0",
       true},
      {"a zero byte in a name too long as well", z, FieldKind::kName, "ID holds a zero byte: u1\\0intruder", true},
      {"blank", " \xC2\xA0 ", FieldKind::kName, "", false},
      {"a secret over the width, its text left out", "123456789", FieldKind::kSecret, "ID is too long: 9 > 8", true},
      {"a secret with a zero byte", std::string("12\0" "34", 5), FieldKind::kSecret, "ID holds a zero byte", true},
      {"a label cut", "Door one two", FieldKind::kLabel, "Door one", false},
      {"a label cut before a character", "abcdefg\xC3\xA9", FieldKind::kLabel, "abcdefg", false},
      {"a label ends at a zero byte", std::string("ab\0cd", 5), FieldKind::kLabel, "ab", false},
      {"a label trimmed after its cut", "abcd     efg", FieldKind::kLabel, "abcd", false},
      {"a label trimmed before its zero byte", std::string(" ab \0cd", 7), FieldKind::kLabel, "ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = FieldText("ID", c.in, 8, c.kind);
    if (c.refused) {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_EQ(*held, c.want);
    auto again = FieldText("ID", *held, 8, c.kind);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *held) << "the held form converts to itself";
    // Into a field and back, byte for byte.
    util::record::FixedText<8> field;
    field.Assign(*held);
    EXPECT_EQ(field.Held(), *held);
    EXPECT_EQ(field.Text(), *held) << "an id a read lists is the id that was written";
  }
}

}  // namespace
}  // namespace relvane::util::conv
