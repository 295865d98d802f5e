/*
 * Pins the CRC-16 lookup table and the checksum built on the reflected polynomial to fixed values.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "util/crc/crc.h"

namespace relvane::util::crc {
namespace {

conv::ByteSpan Ascii(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(CRC16, TableEntriesOfTheReflectedPolynomial) {
  const auto& t = CRC16Table();
  EXPECT_EQ(t[0], 0x0000);
  EXPECT_EQ(t[1], 0x1189);
  // Index 128 has only its top bit set: seven right shifts bring it to bit 0, and the eighth step
  // leaves the bare polynomial, 0x8408.
  EXPECT_EQ(t[128], 0x8408);
  EXPECT_EQ(t[255], 0x0F78);
}

TEST(CRC16, PublishedCheckValues) {
  struct Case {
    std::string_view in;
    std::uint16_t want;
  };
  for (auto c : {Case{"123456789", 0x6F91}, Case{"abc", 0x61DA}, Case{"", 0xFFFF}})
    EXPECT_EQ(ComputeCRC16CCITT(Ascii(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace relvane::util::crc
