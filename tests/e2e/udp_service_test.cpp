// IP set-up over UDP end to end: a client asks the real gateway over gRPC and
// TLS, the gateway sends one datagram to the device's address and simulated
// devices answer. The test runs in a private network namespace of its own,
// where the gateway's fixed UDP port is free and nothing leaves the host.

#include <cstdint>
#include <future>
#include <optional>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "proto/command/config/data/records.h"
#include "service/udp/udp.grpc.pb.h"
#include "tests/proto/command/connectionless/netns.h"
#include "tests/support/gateway.h"
#include "tests/support/record_golden.h"
#include "tools/devsim/device.h"
#include "tools/devsim/udp.h"
#include "util/record/record.h"

namespace relvane::test {
namespace {

namespace devsim = tools::devsim;
namespace data = proto::command::config::data;
using namespace std::chrono_literals;

constexpr std::uint16_t kGatewayUdpPort = 51212;
constexpr std::uint32_t kIPMask = 0x4, kIPExtMask = 0x400000;

devsim::Options WithID(std::uint32_t id) {
  devsim::Options o;
  o.id = id;
  return o;
}

qnex::udp::DeviceInfo Addressed(std::uint32_t id) {
  qnex::udp::DeviceInfo d;
  d.set_deviceid(id);
  d.set_ipaddr("127.0.0.1");
  return d;
}

TEST(UdpService, IPSettingsOverUdpWithoutAConnection) {
  if (!testing::netns::RunInPrivateNetns()) return;

  devsim::Device dev(WithID(801));
  data::VL2IPConfig ip;
  ip.IPAddr.SetText("10.211.0.81");
  ip.Port = 51211;
  ip.UseDHCP = 2;  // only 1 reads as true
  dev.State().SetConfig(devsim::ConfigSpace::kNormal, kIPMask, util::record::Encode(ip));
  data::VL2IPConfigExt ext;
  ext.ServerURL.SetText("gw.local");
  dev.State().SetConfig(devsim::ConfigSpace::kNormal, kIPExtMask, util::record::Encode(ext));

  devsim::UdpResponder responder;
  ASSERT_TRUE(responder.Bind("0.0.0.0", devsim::kDeviceUdpPort));
  responder.Add(dev);

  Gateway gw;
  gw.Start();
  auto stub = qnex::udp::UDP::NewStub(gw.Channel());

  auto get = [&](std::uint32_t id, qnex::network::IPConfig* out) {
    qnex::udp::GetIPConfigRequest req;
    *req.mutable_deviceinfo() = Addressed(id);
    qnex::udp::GetIPConfigResponse resp;
    auto ctx = Ctx();
    auto st = stub->GetIPConfig(ctx.get(), req, &resp);
    *out = resp.config();
    return st;
  };

  // The device was never connected: the datagram goes all the same.
  qnex::network::IPConfig got;
  auto st = get(801, &got);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(got.ipaddr(), "10.211.0.81");
  EXPECT_EQ(got.port(), 51211);
  EXPECT_FALSE(got.usedhcp());
  EXPECT_EQ(got.serverurl(), "gw.local");
  auto sent = responder.WaitFor([](const devsim::UdpRequest& r) { return r.header.Command == devsim::cmd::kUdpGetConfig; });
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.DeviceID, 801u);
  EXPECT_EQ(sent->header.Param2, kIPMask | kIPExtMask);
  EXPECT_EQ(sent->header.PayloadSize, 0u);
  EXPECT_EQ(sent->fromPort, kGatewayUdpPort);

  // A set: 436 bytes of payload in a 1024-byte datagram, both records.
  qnex::udp::SetIPConfigRequest set;
  *set.mutable_deviceinfo() = Addressed(801);
  set.mutable_config()->set_usedhcp(true);
  set.mutable_config()->set_port(65535);
  set.mutable_config()->set_dnsserver("10.211.0.53");
  qnex::udp::SetIPConfigResponse setResp;
  auto ctx = Ctx();
  st = stub->SetIPConfig(ctx.get(), set, &setResp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  sent = responder.WaitFor([](const devsim::UdpRequest& r) { return r.header.Command == devsim::cmd::kUdpSetConfig; });
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.PayloadSize, 436u);
  EXPECT_EQ(HexOf(util::conv::Bytes(sent->payload.begin(), sent->payload.begin() + 16)),
            HexOf(Hex("04004000 ac010000 04000000 6c000000")));
  auto stored = util::record::Decode<data::VL2IPConfig>(*dev.State().Config(devsim::ConfigSpace::kNormal, kIPMask));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Port, 65535) << "the largest port, whole";
  EXPECT_EQ(stored->UseDHCP, 1);
  ASSERT_TRUE(get(801, &got).ok());
  EXPECT_EQ(got.dnsserver(), "10.211.0.53");

  // Requests refused before anything is sent.
  const auto before = responder.Requests().size();
  qnex::udp::SetIPConfigRequest noInfo;
  ctx = Ctx();
  st = stub->SetIPConfig(ctx.get(), noInfo, &setResp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "invalid device info");
  qnex::udp::SetIPConfigRequest noConfig;
  *noConfig.mutable_deviceinfo() = Addressed(801);
  ctx = Ctx();
  st = stub->SetIPConfig(ctx.get(), noConfig, &setResp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "IP config should not be null");
  qnex::udp::GetIPConfigRequest noGetInfo;
  qnex::udp::GetIPConfigResponse getResp;
  ctx = Ctx();
  EXPECT_EQ(stub->GetIPConfig(ctx.get(), noGetInfo, &getResp).error_message(), "invalid device info");
  // The same conversion as the network service: a port beyond 16 bits is
  // refused, not sent as its low bits.
  auto wide = set;
  wide.mutable_config()->set_port(65536 + 51311);
  ctx = Ctx();
  st = stub->SetIPConfig(ctx.get(), wide, &setResp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Too large port: 116847 > 65535");
  EXPECT_EQ(responder.Requests().size(), before);

  // A device that reports an error.
  devsim::UdpFault refuse;
  refuse.code = devsim::kCodeInvalidParam;
  responder.SetFault(devsim::cmd::kUdpGetConfig, refuse);
  st = get(801, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot get IP config: Cannot receive UDP packet: ", 0), 0u) << st.error_message();
  responder.ClearFaults();
}

// Only the addressed device's reply to the request's command answers it: a
// stray or forged datagram, a reply for another device and one of another
// command are passed over and the call ends at its time-out.
TEST(UdpService, RepliesOnlyFromTheAddressedDevice) {
  if (!testing::netns::RunInPrivateNetns()) return;

  devsim::Device dev(WithID(802));
  devsim::UdpResponder responder;
  ASSERT_TRUE(responder.Bind("0.0.0.0", devsim::kDeviceUdpPort));
  responder.Add(dev);
  devsim::UdpFault silent;
  silent.noReply = true;
  responder.SetFault(silent);

  Gateway gw;
  gw.Start();
  auto stub = qnex::udp::UDP::NewStub(gw.Channel());

  auto reply = [](std::uint32_t id, devsim::cmd::Command command, std::uint32_t payloadSize) {
    return devsim::UdpDatagram(devsim::MakeHeader(id, command), util::conv::Bytes(payloadSize, 0));
  };
  // Sends the datagrams as answers once the gateway's next request is there.
  auto answerWith = [&](std::vector<util::conv::Bytes> datagrams) {
    const auto before = responder.Requests().size();
    return std::async(std::launch::async, [&responder, before, datagrams] {
      std::optional<devsim::UdpRequest> req;
      Eventually([&] {
        auto all = responder.Requests();
        if (all.size() > before) req = all[before];
        return req.has_value();
      });
      if (!req) return;
      for (const auto& d : datagrams) (void)responder.SendTo(req->fromAddress, req->fromPort, d);
    });
  };

  qnex::udp::GetIPConfigRequest req;
  *req.mutable_deviceinfo() = Addressed(802);
  qnex::udp::GetIPConfigResponse resp;

  // Another device's reply and a search reply, then nothing: the time-out.
  auto done = answerWith({reply(803, devsim::cmd::kUdpGetConfig, 444), reply(802, devsim::cmd::kUdpDiscover, 32)});
  auto ctx = Ctx();
  auto st = stub->GetIPConfig(ctx.get(), req, &resp);
  done.wait();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot get IP config: Cannot receive UDP packet", 0), 0u) << st.error_message();

  // The right reply without payload.
  done = answerWith({reply(802, devsim::cmd::kUdpGetConfig, 0)});
  ctx = Ctx();
  st = stub->GetIPConfig(ctx.get(), req, &resp);
  done.wait();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Invalid ipconfig data: ", 0), 0u) << st.error_message();
}

}  // namespace
}  // namespace relvane::test
