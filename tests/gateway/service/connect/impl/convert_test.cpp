/*
 * Builds device search replies by hand, runs each through convertSearchInfo and checks the API
 * message field by field, from a fully filled reply to one whose address bytes are not text.
 */
#include "gateway/service/connect/impl/convert.h"

#include <cstring>

#include <gtest/gtest.h>

namespace relvane::gateway::service::connect::impl {
namespace {

using proto::command::connectionless::VL2UdpDeviceInfo;

TEST(ConvertSearchInfoTest, ReplyFields) {
  VL2UdpDeviceInfo r;
  r.DeviceID = 540001234;
  r.DeviceType = 31;
  r.UseDhcp = 1;
  r.ConnectionMode = 1;
  std::memcpy(r.DeviceAddr.data(), "192.168.0.77", 12);
  r.DevicePort = 51211;
  r.Flag = 0x03;  // SSL supported and enabled
  r.ConnectedIP = {192, 168, 0, 10};
  auto out = convertSearchInfo(r);
  EXPECT_EQ(out.deviceid(), 540001234u);
  EXPECT_EQ(out.type(), qnex::device::KENDA_A_QR);
  EXPECT_TRUE(out.usedhcp());
  EXPECT_EQ(out.connectionmode(), qnex::connect::DEVICE_TO_SERVER);
  EXPECT_EQ(out.ipaddr(), "192.168.0.77");
  EXPECT_EQ(out.port(), 51211);
  EXPECT_TRUE(out.usessl());
  EXPECT_EQ(out.serveraddr(), "192.168.0.10");
}

TEST(ConvertSearchInfoTest, OnlyTheEnabledBitMeansSSLAndOnlyOneMeansDHCP) {
  VL2UdpDeviceInfo r;
  r.UseDhcp = 2;
  // The three bits give 0x0D, which leaves 0x02 clear; the reply above has 0x03, so that bit alone
  // decides usessl.
  r.Flag = 0x01 | 0x04 | 0x08;  // supported, not enabled
  auto out = convertSearchInfo(r);
  EXPECT_FALSE(out.usedhcp());
  EXPECT_FALSE(out.usessl());
  EXPECT_EQ(out.serveraddr(), "0.0.0.0");
  EXPECT_EQ(out.ipaddr(), "");
}

TEST(ConvertSearchInfoTest, AddressFieldIsValidText) {
  VL2UdpDeviceInfo r;
  r.DeviceAddr.fill(0xFF);  // no zero byte and not UTF-8
  auto out = convertSearchInfo(r);
  qnex::connect::SearchDeviceInfo parsed;
  std::string wire;
  // Serializing and parsing again matters because a protobuf parser that checks UTF-8 in string
  // fields would reject an address passed on as raw 0xFF bytes.
  ASSERT_TRUE(out.SerializeToString(&wire));
  EXPECT_TRUE(parsed.ParseFromString(wire));
  EXPECT_FALSE(out.ipaddr().empty());
}

}  // namespace
}  // namespace relvane::gateway::service::connect::impl
