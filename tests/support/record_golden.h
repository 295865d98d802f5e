#pragma once

// Golden tables of device records: one table per record file, one row per
// case, {name, record value, expected wire bytes as hex}. CheckGolden checks
// every row both ways and the short inputs, and that every record of the
// file's list has a row:
//
//   const std::vector<Golden<Records>> kGolden{
//       {"signal", VL2Signal{0x04030201, 5, 0x100, 0x200, 9}, "01020304 0500 0001 0002 0900"},
//   };
//   TEST(SignalRecords, Golden) { CheckGolden(kGolden); }
//
// Hex: pairs of digits; blanks, '|' and line breaks are only for the eye.
// "xx*N" stands for N bytes of xx, so "00*30" is thirty zero bytes.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/record/record.h"

namespace relvane::test {

util::conv::Bytes Hex(std::string_view hex);

// The bytes in the table's notation, runs of one byte folded ("00*30").
std::string HexOf(util::conv::ByteSpan bytes);

template <typename L>
struct Golden;

template <typename... Ts>
struct Golden<util::record::List<Ts...>> {
  std::string name;
  std::variant<Ts...> value;
  std::string hex;
};

namespace detail {

template <typename R>
void CheckRow(const std::string& name, const R& value, const util::conv::Bytes& want) {
  namespace rec = util::record;
  SCOPED_TRACE(name);
  // Encode gives the bytes.
  auto got = rec::Encode(value);
  EXPECT_EQ(HexOf(got), HexOf(want)) << "encoded";
  EXPECT_EQ(rec::WireSize(value), want.size());
  util::conv::ByteWriter w;
  w.U8(0xEE);
  rec::EncodeTo(w, value);
  EXPECT_EQ(w.Size(), want.size() + 1) << "EncodeTo appends";

  // Decode of the bytes gives the value; bytes after the record are not
  // part of it.
  auto back = rec::Decode<R>(want);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_TRUE(*back == value) << "decoded: " << fmt::format("{:+}", *back) << "\nwant:    " << fmt::format("{:+}", value);
  util::conv::Bytes longer = want;
  longer.push_back(0x5A);
  util::conv::ByteReader r(longer);
  R again{};
  ASSERT_TRUE(rec::DecodeFrom(r, again));
  EXPECT_TRUE(again == value);
  EXPECT_EQ(r.Remaining(), 1u) << "the reader stops after the record";

  // Short input: nothing, then all but the last byte.
  auto none = rec::Decode<R>(util::conv::Bytes{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "EOF");
  if (!want.empty()) {
    auto cut = rec::Decode<R>(util::conv::ByteSpan(want).first(want.size() - 1));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().Text(), "unexpected EOF");
  }

  // Both printed forms exist and differ only by the names.
  EXPECT_EQ(fmt::format("{}", value).front(), '{');
  EXPECT_EQ(fmt::format("{:+}", value).back(), '}');
}

}  // namespace detail

template <typename... Ts>
void CheckGolden(const std::vector<Golden<util::record::List<Ts...>>>& rows) {
  std::set<std::size_t> seen;
  for (const auto& row : rows) {
    seen.insert(row.value.index());
    const auto want = Hex(row.hex);
    std::visit([&](const auto& v) { detail::CheckRow(row.name, v, want); }, row.value);
  }
  // Every record of the list has its row.
  std::size_t i = 0;
  (
      [&] {
        EXPECT_TRUE(seen.count(i)) << "no golden row for record #" << i << " of the list ("
                                   << typeid(Ts).name() << ")";
        ++i;
      }(),
      ...);
}

}  // namespace relvane::test
