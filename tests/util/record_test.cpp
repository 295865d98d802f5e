/*
 * Checks that one description of a record's fields drives its encoding, decoding, size and printed
 * forms. The small records below cover the field kinds, and Sample fills the largest of them with
 * telling values. The golden table pairs records with their bytes in both directions; the later
 * cases take up what it cannot show, such as short input, text that is not clean, and unions.
 * Expected bytes are written in the notation of Hex, which the last case checks itself.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/record_golden.h"
#include "util/record/record.h"

// The record description mechanism itself, on small records that use every
// kind of field.
namespace relvane::util::record {
namespace {

using test::CheckGolden;
using test::Golden;
using test::Hex;

enum class Color : std::uint16_t { RED = 1, BLUE = 0x0203 };
enum Plain : std::uint8_t { PLAIN_A = 7 };
enum class Named : std::uint32_t { ONE = 1 };

struct Inner {
  // The size on the wire, 1 + 2, with no alignment gap between A and B, so sizeof cannot stand in
  // for it.
  static constexpr std::size_t kSize = 3;
  std::uint8_t A = 0;
  std::int16_t B = 0;
  static constexpr auto Fields() { return FieldList{Field("A", &Inner::A), Field("B", &Inner::B)}; }
  bool operator==(const Inner&) const = default;
};

// Every fixed kind: integers of each width and sign, enums, bool, text,
// bytes, padding, reserved and secret bytes, a nested record, arrays of
// records and of integers.
struct Everything {
  // The terms follow the order of Fields and add up to 50. The 2 after the nested record's 3 is
  // the padding, which has no member in the struct.
  static constexpr std::size_t kSize = 1 + 2 + 4 + 8 + 1 + 2 + 1 + 1 + 4 + 2 + 3 + 2 + 2 + 3 + 6 + 4 + 4;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  std::int8_t I8 = 0;
  Color C = Color::RED;
  Plain P = PLAIN_A;
  bool Flag = false;
  FixedText<4> Name{};
  std::array<std::uint8_t, 2> Raw{};
  Inner In;
  std::array<std::uint8_t, 2> Rsv{};
  std::array<std::uint8_t, 3> Key{};
  std::array<Inner, 2> Pair{};
  std::array<std::uint16_t, 2> Words{};
  Named N = Named::ONE;

  // The order here is the order on the wire, and a member left out would be neither written nor
  // read.
  static constexpr auto Fields() {
    return FieldList{Field("U8", &Everything::U8),     Field("U16", &Everything::U16),
                      Field("U32", &Everything::U32),   Field("U64", &Everything::U64),
                      Field("I8", &Everything::I8),     Field("C", &Everything::C),
                      Field("P", &Everything::P),       Field("Flag", &Everything::Flag),
                      Field("Name", &Everything::Name), Field("Raw", &Everything::Raw),
                      Field("In", &Everything::In),     Pad<2>{},
                      ReservedField("Rsv", &Everything::Rsv), SecretField("Key", &Everything::Key),
                      Field("Pair", &Everything::Pair), Field("Words", &Everything::Words),
                      Field("N", &Everything::N)};
  }
  bool operator==(const Everything&) const = default;
};

// A header and a counted list of items after other header fields, and a
// trailing fixed field: the variable-image shape.
struct Frame {
  // Counts only the fixed part: ID, the two-byte count and Tail. The count has no member of its
  // own; it is taken from the size of Items, so the two cannot disagree when written. Two items of
  // 3 bytes make the whole 7 + 6 = 13.
  static constexpr std::size_t kSize = 4 + 2 + 1;
  std::uint32_t ID = 0;
  std::vector<Inner> Items;
  std::uint8_t Tail = 0;
  static constexpr auto Fields() {
    return FieldList{Field("ID", &Frame::ID), CountOf<std::uint16_t, 3>("NumItems", &Frame::Items),
                      Field("Items", &Frame::Items), Field("Tail", &Frame::Tail)};
  }
  bool operator==(const Frame&) const = default;
};

// A tagged union: a code and an area.
struct Short {
  static constexpr std::size_t kSize = 2;
  std::uint16_t V = 0;
  static constexpr auto Fields() { return FieldList{Field("V", &Short::V)}; }
  bool operator==(const Short&) const = default;
};
struct Long {
  static constexpr std::size_t kSize = 4;
  std::uint32_t V = 0;
  static constexpr auto Fields() { return FieldList{Field("V", &Long::V)}; }
  bool operator==(const Long&) const = default;
};
using ShortOrLong = Union<6, Case<1, Short>, Case<2, Long>>;
// One byte of code and an area of 6. The area keeps its size whichever member it holds, so the
// record's size is fixed.
struct Tagged {
  static constexpr std::size_t kSize = 7;
  std::uint8_t Type = 0;
  ShortOrLong::Area Data{};
  static constexpr auto Fields() { return FieldList{Field("Type", &Tagged::Type), Field("Data", &Tagged::Data)}; }
  bool operator==(const Tagged&) const = default;
};

using Records = List<Inner, Everything, Frame, Tagged>;

Everything Sample() {
  Everything e;
  // The first four integers are chosen so that their little-endian bytes run from 01 to 0f on the
  // wire, where a swapped or skipped byte shows at once. P and N keep their defaults, 7 and 1.
  e.U8 = 0x01;
  e.U16 = 0x0302;
  e.U32 = 0x07060504;
  e.U64 = 0x0F0E0D0C0B0A0908;
  e.I8 = -2;
  e.C = Color::BLUE;
  e.Flag = true;
  e.Name = FixedText<4>::Of("ab");
  e.Raw = {0xAA, 0xBB};
  e.In = {5, -1};
  e.Rsv = {0xC1, 0xC2};
  e.Key = {0x51, 0x52, 0x53};
  e.Pair = {Inner{1, 2}, Inner{3, 4}};
  e.Words = {0x1122, 0x3344};
  return e;
}

// Padding is written as zeros, while reserved and secret bytes are written as they are; only the
// printed forms hide those. Short text is filled up with zeros, and negative numbers are two's
// complement: -2 is fe, and -1 in two bytes is ffff.
const std::vector<Golden<Records>> kGolden{
    {"inner", Inner{0x10, 0x2030}, "10 3020"},
    {"every kind", Sample(),
     "01 | 0203 | 04050607 | 08090a0b0c0d0e0f | fe | 0302 | 07 | 01 | 61620000 | aabb | 05ffff | 0000 | c1c2 |"
     " 515253 | 010200 030400 | 2211 4433 | 01000000"},
    {"frame of two", Frame{9, {Inner{1, 2}, Inner{3, 4}}, 0x77}, "09000000 0200 010200 030400 77"},
    {"empty frame", Frame{9, {}, 0x77}, "09000000 0000 77"},
    {"tagged", Tagged{2, {1, 2, 3, 4, 5, 6}}, "02 010203040506"},
};

TEST(RecordDescription, GoldenTableBothWays) { CheckGolden(kGolden); }

TEST(RecordDescription, SizeIsKnownAtCompileTime) {
  static_assert(FixedSize<Everything>() == Everything::kSize);
  static_assert(FixedSize<Frame>() == 7);
  EXPECT_EQ(WireSize(Frame{1, {Inner{}, Inner{}}, 0}), 13u);
}

// Enums print as numbers, so Color::BLUE, 0x0203, is 515, and fixed text prints as its bytes. A
// count is printed under its own name although the struct has no such member.
TEST(RecordDescription, PrintedFormsLeavePaddingReservedAndSecretsOut) {
  auto e = Sample();
  EXPECT_EQ(fmt::format("{}", e),
            "{1 770 117835012 1084818905618843912 -2 515 7 true [97 98 0 0] [170 187] {5 -1} [{1 2} {3 4}] "
            "[4386 13124] 1}");
  EXPECT_EQ(fmt::format("{:+}", e),
            "{U8:1 U16:770 U32:117835012 U64:1084818905618843912 I8:-2 C:515 P:7 Flag:true Name:[97 98 0 0] "
            "Raw:[170 187] In:{A:5 B:-1} Pair:[{A:1 B:2} {A:3 B:4}] Words:[4386 13124] N:1}");
  EXPECT_EQ(fmt::format("{:+}", Frame{9, {Inner{1, 2}}, 3}), "{ID:9 NumItems:1 Items:[{A:1 B:2}] Tail:3}");
  EXPECT_EQ(NamedValues(Inner{1, 2}), "{A:1 B:2}");
  EXPECT_EQ(Values(Inner{1, 2}), "{1 2}");
}

// No input at all gives "EOF", a part of a record "unexpected EOF". In the last line the bytes of
// four items are present, so it is the count that fails, not the length.
TEST(RecordDescription, ShortInputTexts) {
  // The whole fixed part is checked first, as one read of the record would.
  EXPECT_EQ(Decode<Everything>(Bytes{}).error().Text(), "EOF");
  EXPECT_EQ(Decode<Everything>(Bytes(5)).error().Text(), "unexpected EOF");
  // The items of a variable part: none of them there, or part of one.
  EXPECT_EQ(Decode<Frame>(Hex("09000000 0200 77")).error().Text(), "unexpected EOF");
  EXPECT_EQ(Decode<Frame>(Hex("09000000 0200 010200 0304")).error().Text(), "unexpected EOF");
  EXPECT_EQ(Decode<Frame>(Hex("09000000 0100 010200")).error().Text(), "unexpected EOF") << "the tail is missing";
  // A count read from the device beyond the capacity fails at once.
  EXPECT_EQ(Decode<Frame>(Hex("09000000 0400 00*12 77")).error().Text(), "NumItems 4 is over the capacity of 3");
}

TEST(RecordDescription, DecodeKeepsEveryByteOfTextAndReserved) {
  // Text fields keep their bytes, so a record read and written back is
  // unchanged; Text() applies the shared rules on the way in.
  Bytes in = Encode(Sample());
  // The fields before Name take 20 bytes, so Name occupies bytes 20 to 23.
  const std::size_t name = 1 + 2 + 4 + 8 + 1 + 2 + 1 + 1;
  in[name + 1] = 0xFF;  // not UTF-8
  in[name + 3] = 'z';   // after the first zero byte
  auto e = Decode<Everything>(in);
  ASSERT_TRUE(e);
  EXPECT_EQ(Encode(*e), in);
  // Text() stops at the first zero byte, which drops the z, and puts the three-byte replacement
  // character in place of the invalid byte.
  EXPECT_EQ(e->Name.Text(), "a\xEF\xBF\xBD");
}

TEST(RecordDescription, FixedTextCutsAtACharacterBoundary) {
  auto t = FixedText<4>::Of("  h\xC3\xA9llo ");
  // Outer spaces are trimmed before the cut, so the four bytes are h, the two of é, and one l. In
  // the next line é would need bytes 3 and 4 of a field of 3, so it is left out whole instead of
  // split.
  EXPECT_EQ(t, (FixedText<4>{{'h', 0xC3, 0xA9, 'l'}}));
  EXPECT_EQ(FixedText<3>::Of("ab\xC3\xA9").Text(), "ab");
  EXPECT_EQ(FixedText<4>::Of("").Text(), "");
}

TEST(RecordDescription, UnionGivesTheMemberItsCodeNames) {
  Tagged t;
  ShortOrLong::Set(Long{0x0A0B0C0D}, t.Type, t.Data);
  EXPECT_EQ(t.Type, 2);
  EXPECT_EQ(t.Data, (ShortOrLong::Area{0x0D, 0x0C, 0x0B, 0x0A, 0, 0}));
  EXPECT_EQ(ShortOrLong::Get(t.Type, t.Data), ShortOrLong::Variant(Long{0x0A0B0C0D}));
  // The same area read under code 1 uses only its first two bytes, 0D 0C, which give 0x0C0D. A
  // code without a case gives nullopt.
  EXPECT_EQ(ShortOrLong::Get(1, t.Data), ShortOrLong::Variant(Short{0x0C0D}));
  EXPECT_EQ(ShortOrLong::Get(3, t.Data), std::nullopt);
  static_assert(ShortOrLong::TagOf<Short>() == 1);
}

// EncodeItems writes the items alone, so the caller writes the count first and reads it back
// before DecodeItems. Asking for three items where two were written fails as short input.
TEST(RecordDescription, ItemsAssembledByTheCaller) {
  ByteWriter w;
  w.U8(2);
  std::vector<Inner> items{{1, 2}, {3, 4}};
  EncodeItems<Inner>(w, items);
  ByteReader r(w.Data());
  auto n = r.U8();
  auto back = DecodeItems<Inner>(r, *n);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, items);
  ByteReader r2(w.Data());
  (void)r2.U8();
  EXPECT_EQ(DecodeItems<Inner>(r2, 3).error().Text(), "unexpected EOF");
  std::array<Inner, 4> slots{};
  EXPECT_EQ(Used(slots, 9).size(), 4u) << "a count is trusted only up to the capacity";
  EXPECT_EQ(Used(slots, std::uint8_t{2}).size(), 2u);
}

TEST(RecordDescription, ListsAreWalkedInOrder) {
  std::vector<std::size_t> sizes;
  // The template lambda receives each record as a type, not a value, so the sizes come from the
  // descriptions alone.
  ForEach(Concat<List<Inner>, List<Tagged, Short>>{}, [&]<typename R>(Type<R>) { sizes.push_back(FixedSize<R>()); });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 7, 2}));
}

TEST(RecordDescription, GoldenHexNotation) {
  EXPECT_EQ(Hex("01 | 02\n 00*3 ff"), (Bytes{1, 2, 0, 0, 0, 0xFF}));
  // Bars, spaces and line breaks only separate bytes, and a star repeats the byte before it. HexOf
  // writes the run of four zeros back in that short form. A single digit is not a byte and throws.
  EXPECT_EQ(test::HexOf(Bytes{1, 0, 0, 0, 0, 2}), "01 00*4 02");
  EXPECT_THROW(Hex("0"), std::invalid_argument);
}

}  // namespace
}  // namespace relvane::util::record
