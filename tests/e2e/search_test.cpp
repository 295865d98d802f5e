// Device search end to end: a client asks the real gateway over gRPC and TLS,
// the gateway broadcasts on its UDP socket and simulated devices answer. The
// broadcast never leaves a private network namespace made for the test; the
// gateway runs inside it too.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/command/config/data/records.h"
#include "tests/proto/command/connectionless/netns.h"
#include "tests/support/gateway.h"
#include "tools/devsim/device.h"
#include "tools/devsim/state.h"
#include "tools/devsim/udp.h"
#include "tools/devsim/wire.h"
#include "util/conv/bytes.h"

namespace relvane::test {
namespace {

namespace devsim = tools::devsim;
using proto::command::config::data::VL2IPConfig;

// Two simulated devices get opposite settings, one responder answers for both of them, and the
// gateway's reply is compared field by field with what was stored. The same responder also records
// the datagrams it receives, so the test can check what the gateway sent as well as what it
// returned. A second search with replies switched off covers the empty result. The responder must
// be bound and filled before the first search, and its record carries over from one search to the
// next.
constexpr std::uint16_t kGatewayUdpPort = 51212;

devsim::Options WithIDAndType(std::uint32_t id, std::uint32_t type) {
  devsim::Options o;
  o.id = id;
  o.type = type;
  return o;
}

// Copies the characters of addr without a length check, so the text must fit in IPAddr. Mode 0 is
// expected back as SERVER_TO_DEVICE and 1 as DEVICE_TO_SERVER.
util::conv::Bytes IPRecord(const std::string& addr, std::uint16_t port, std::uint8_t mode, std::uint8_t dhcp) {
  VL2IPConfig ip;
  ip.ConnectionMode = mode;
  ip.UseDHCP = dhcp;
  std::copy(addr.begin(), addr.end(), ip.IPAddr.begin());
  ip.Port = port;
  return util::record::Encode(ip);
}

// timeoutMs travels in the request as the search time, while the 10 seconds belong to the call's
// own context and leave ample room for searches of 500 and 200 ms.
grpc::Status Search(const Gateway& gw, std::uint32_t timeoutMs, qnex::connect::SearchDeviceResponse* resp) {
  qnex::connect::SearchDeviceRequest req;
  req.set_timeout(timeoutMs);
  auto ctx = Ctx(std::chrono::seconds(10));
  return gw.Connect()->SearchDevice(ctx.get(), req, resp);
}

TEST(GatewaySearch, FindsSimulatedDevicesByBroadcast) {
  // On false the test body ends here, before any socket is opened.
  if (!testing::netns::RunInPrivateNetns()) return;

  devsim::Device a(WithIDAndType(701, 2));
  devsim::Device b(WithIDAndType(702, 8));
  // Port, mode and DHCP differ between the two records, so mixed-up devices would fail the checks
  // below.
  a.State().SetConfig(devsim::ConfigSpace::kNormal, 0x4, IPRecord("10.211.0.71", 51211, 0, 1));
  b.State().SetConfig(devsim::ConfigSpace::kNormal, 0x4, IPRecord("10.211.0.72", 51311, 1, 0));
  b.State().SetSearchFlags(0x03);  // TLS supported and enabled
  b.State().SetConnectedIP({10, 211, 0, 1});

  devsim::UdpResponder responder;
  // The wildcard address lets the socket receive broadcasts, which one bound to a single unicast
  // address would miss on Linux.
  auto bound = responder.Bind("0.0.0.0", devsim::kDeviceUdpPort);
  ASSERT_TRUE(bound) << bound.error().Text();
  responder.Add(a);
  responder.Add(b);

  Gateway gw;
  gw.Start();

  qnex::connect::SearchDeviceResponse resp;
  auto st = Search(gw, 500, &resp);
  ASSERT_TRUE(st.ok()) << st.error_code() << ": " << st.error_message();
  std::vector<qnex::connect::SearchDeviceInfo> found(resp.deviceinfos().begin(), resp.deviceinfos().end());
  // Replies may come in any order; sorting by ID puts 701 at index 0 and 702 at index 1.
  std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.deviceid() < y.deviceid(); });
  ASSERT_EQ(found.size(), 2u) << resp.DebugString();

  EXPECT_EQ(found[0].deviceid(), 701u);
  EXPECT_EQ(found[0].type(), qnex::device::ARVEN_B);
  EXPECT_TRUE(found[0].usedhcp());
  EXPECT_EQ(found[0].connectionmode(), qnex::connect::SERVER_TO_DEVICE);
  EXPECT_EQ(found[0].ipaddr(), "10.211.0.71");
  EXPECT_EQ(found[0].port(), 51211);
  EXPECT_FALSE(found[0].usessl());
  // No connected IP was set on this device, unlike 702.
  EXPECT_EQ(found[0].serveraddr(), "0.0.0.0");

  EXPECT_EQ(found[1].deviceid(), 702u);
  EXPECT_EQ(found[1].type(), qnex::device::QUENTA_A);
  EXPECT_FALSE(found[1].usedhcp());
  EXPECT_EQ(found[1].connectionmode(), qnex::connect::DEVICE_TO_SERVER);
  EXPECT_EQ(found[1].ipaddr(), "10.211.0.72");
  EXPECT_EQ(found[1].port(), 51311);
  EXPECT_TRUE(found[1].usessl());
  EXPECT_EQ(found[1].serveraddr(), "10.211.0.1");

  // One search datagram, for no device in particular, from the gateway's UDP port.
  auto requests = responder.Requests();
  // One datagram, though two devices answered it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header.Command, devsim::cmd::kUdpDiscover);
  EXPECT_EQ(requests[0].header.DeviceID, 0u);
  EXPECT_TRUE(requests[0].payload.empty());
  EXPECT_EQ(requests[0].fromPort, kGatewayUdpPort);

  // No answer at all: the client is told nothing was found.
  devsim::UdpFault silent;
  silent.noReply = true;
  responder.SetFault(silent);
  qnex::connect::SearchDeviceResponse none;
  st = Search(gw, 200, &none);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "No device found in the subnet");
  EXPECT_EQ(none.deviceinfos_size(), 0);
  // The silent responder still records the request, 1 + 1 = 2, so NOT_FOUND came from missing
  // replies and not from a search that was never sent.
  EXPECT_EQ(responder.Requests().size(), 2u);
}

}  // namespace
}  // namespace relvane::test
