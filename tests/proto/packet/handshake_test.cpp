#include <gtest/gtest.h>

#include "proto/packet/handshake.h"

namespace relvane::proto::packet {
namespace {

using util::conv::Bytes;
using Type = device::Type;

TEST(VL2Handshake, GoldenBytesAndRoundTrip) {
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

  Bytes b = h.Encode();
  ASSERT_EQ(b.size(), VL2Handshake::kSize);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x00, 0x04, 0x00, 0x00}));
  EXPECT_EQ(b[4], 0xA0);
  EXPECT_EQ(b[35], 0xBF);
  EXPECT_EQ(Bytes(b.begin() + 36, b.begin() + 42), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(b[67], 0xEE);
  EXPECT_EQ(*VL2Handshake::Decode(b), h);

  EXPECT_EQ(VL2Handshake::Decode(Bytes(67, 0)).error().Text(), "unexpected EOF");
  EXPECT_EQ(VL2Handshake::Decode(Bytes{}).error().Text(), "EOF");
  // Extra bytes after the record are not part of it.
  b.push_back(9);
  EXPECT_EQ(*VL2Handshake::Decode(b), h);
}

TEST(VL2Handshake, PrintedFormLeavesTheKeyOut) {
  VL2Handshake h;
  h.MaxPacketSize = 2048;
  h.Key.fill(0x5A);
  h.GDPRSupport = 1;
  auto s = fmt::format("{:+}", h);
  EXPECT_EQ(s,
            "{MaxPacketSize:2048 DualIDSupported:0 UseAlphanumericID:0 CredentialKeySupported:0 "
            "CredentialKeyRequired:0 DiscoverySession:0 GDPRSupport:1}");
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
