/*
 * Checks the shortening of values for messages: text up to a byte bound, addresses up to a larger
 * one, and raw bytes as a decimal list. Cut output ends with the full input size.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/conv/quote.h"

namespace relvane::util::conv {
namespace {

TEST(Quote, ShortValuesWholeLongOnesByTheirFirstBytes) {
  const std::string k32(32, 'k');
  struct Case {
    std::string in, want;
  };
  // The suffix counts the whole input, not what was dropped: 31 + 2 + 1 gives 34 though 31 bytes
  // are shown. A four-byte character after 28 bytes ends exactly at 32 and stays; after 29 it
  // would end at 33 and goes.
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"op7", "op7"},
           {k32, k32},
           {k32 + "x", k32 + "... (33 bytes)"},
           {std::string(4 << 20, 'a'), std::string(32, 'a') + "... (4194304 bytes)"},
           // A character across the bound is left out whole, never cut.
           {std::string(31, 'a') + "\xC3\xA9" + "b", std::string(31, 'a') + "... (34 bytes)"},
           {std::string(30, 'a') + "\xE2\x82\xAC" + "b", std::string(30, 'a') + "... (34 bytes)"},
           {std::string(29, 'a') + "\xF0\x9F\x98\x80" + "bb", std::string(29, 'a') + "... (35 bytes)"},
           {std::string(28, 'a') + "\xF0\x9F\x98\x80" + "bb", std::string(28, 'a') + "\xF0\x9F\x98\x80... (34 bytes)"},
           // Bytes that are no text are cut at the bound.
           {std::string(40, '\x80'), std::string(32, '\x80') + "... (40 bytes)"},
       }) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in.size();
  }
}

TEST(Quote, AddressesAndWholeMessagesByTheirOwnBounds) {
  // An address is kept whole up to the longest one that can be dialled.
  const std::string v6 = "[2001:db8:85a3::8a2e:370:7334]:51211";
  EXPECT_EQ(QuoteAddress(v6), v6);
  // This address takes 1 + 253 + 2 + 5 = 261 bytes, so kQuoteAddressBytes must not fall below
  // that.
  EXPECT_EQ(QuoteAddress("[" + std::string(253, 'h') + "]:65535"), "[" + std::string(253, 'h') + "]:65535");
  EXPECT_EQ(QuoteAddress(std::string(1 << 20, ':')), std::string(kQuoteAddressBytes, ':') + "... (1048576 bytes)");
  EXPECT_EQ(QuoteUpTo("abcdef", 6), "abcdef");
  EXPECT_EQ(QuoteUpTo("abcdefg", 6), "abcdef... (7 bytes)");
  // The three-byte character fills bytes 5 to 7 and crosses the bound of 6, so only four bytes
  // remain.
  EXPECT_EQ(QuoteUpTo("abcd\xE2\x82\xAC", 6), "abcd... (7 bytes)");
}

TEST(Quote, BytesAsADecimalList) {
  EXPECT_EQ(QuoteBytes(""), "[]");
  // The explicit length keeps the final zero byte, which would otherwise end the literal.
  EXPECT_EQ(QuoteBytes(std::string("\x01\xff\x00", 3)), "[1 255 0]");
  std::string card(32, '\x07');
  std::string shown = "[7";
  for (int i = 1; i < 32; ++i) shown += " 7";
  shown += "]";
  EXPECT_EQ(QuoteBytes(card), shown);
  EXPECT_EQ(QuoteBytes(std::string(16 << 20, '\x07')), shown + "... (16777216 bytes)");
}

}  // namespace
}  // namespace relvane::util::conv
