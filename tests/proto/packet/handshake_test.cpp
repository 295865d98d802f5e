/*
 * Pins the byte layout of the handshake record and the printed forms of the handshake and of
 * SystemInfo. One filled handshake is checked against its golden bytes, and a second one shows
 * that printing leaves out the key.
 */
#include <gtest/gtest.h>

#include "proto/packet/handshake.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::packet {
namespace {

using util::conv::Bytes;
using Type = device_type::Type;

// The six option bytes get different values, 1 to 6, so two swapped fields would change the golden
// bytes.
VL2Handshake Handshake() {
  VL2Handshake h;
  h.MaxPacketSize = 1024;
  for (std::size_t i = 0; i < 32; ++i) h.Key[i] = static_cast<std::uint8_t>(0xA0 + i);
  h.DualIDSupported = 1;
  h.UseAlphanumericID = 2;
  h.CredentialKeySupported = 3;
  h.CredentialKeyRequired = 4;
  h.DiscoverySession = 5;
  h.GDPRSupport = 6;
  h.Reserved[25] = 0xEE;
  return h;
}

// 1024 is 0x400, stored low byte first as 00040000. The row spells out 4 + 32 + 6 + 26 = 68 bytes.
const std::vector<test::Golden<HandshakeRecords>> kGolden{
    {"handshake", Handshake(),
     "00040000 | a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf | 01 02 03 04 05 06 | 00*25 ee"},
};

TEST(VL2Handshake, Golden) { test::CheckGolden(kGolden); }

TEST(VL2Handshake, PrintedFormLeavesTheKeyOut) {
  VL2Handshake h;
  h.MaxPacketSize = 2048;
  h.Key.fill(0x5A);
  h.GDPRSupport = 1;
  auto s = fmt::format("{:+}", h);
  EXPECT_EQ(s,
            "{MaxPacketSize:2048 DualIDSupported:0 UseAlphanumericID:0 CredentialKeySupported:0 "
            "CredentialKeyRequired:0 DiscoverySession:0 GDPRSupport:1}");
  // Each key byte is 0x5A, which is 90 in decimal, and no printed field contains those digits.
  EXPECT_EQ(s.find("90"), std::string::npos);
  EXPECT_EQ(fmt::format("{}", h), "{2048 0 0 0 0 0 1}");
}

TEST(SystemInfo, PrintedForms) {
  SystemInfo s{7, Type::TOLVI_D};
  EXPECT_EQ(fmt::format("{}", s), "{7 VL2_TOLVI_D}");
  EXPECT_EQ(fmt::format("{:+}", s), "{ID:7 Type:VL2_TOLVI_D}");
}

}  // namespace
}  // namespace relvane::proto::packet
