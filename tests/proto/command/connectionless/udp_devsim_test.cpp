// Device search and IP set-up against simulated devices, inside a private
// network namespace (the search is a broadcast).

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "proto/command/connectionless/connectionless.h"
#include "proto/command/exchange/datagram/datagram.h"
#include "proto/settings/settings.h"
#include "proto/socket/udp/udp.h"
#include "tests/proto/command/connectionless/netns.h"
#include "tools/devsim/device.h"
#include "tools/devsim/state.h"
#include "tools/devsim/udp.h"

namespace relvane::proto::command::connectionless {
namespace {

namespace devsim = tools::devsim;
namespace cmd = proto::packet::cmd;
using config::data::VL2IPConfig;
using config::data::VL2IPConfigExt;
using util::conv::Bytes;
using util::conv::ByteWriter;

devsim::Options WithID(std::uint32_t id) {
  devsim::Options o;
  o.id = id;
  return o;
}

// The copy into IPAddr is bounded only by addr, so addr must be no longer than that field. The
// encoded result has the same form as the bytes that Config returns, which lets the write check
// below compare the two directly.
Bytes IPRecord(const std::string& addr, std::uint16_t port, std::uint8_t mode) {
  VL2IPConfig ip;
  ip.ConnectionMode = mode;
  std::copy(addr.begin(), addr.end(), ip.IPAddr.begin());
  ip.Port = port;
  return util::record::Encode(ip);
}

TEST(UdpWithSimulatedDevices, SearchThenReadAndWriteIPConfig) {
  // A false result ends the test here, before any socket is opened.
  if (!testing::netns::RunInPrivateNetns()) return;
  // The returned settings are written in place, so this limit holds for later commands until it is
  // lowered for the read that must time out.
  proto::settings::GetTimeoutConfig().CmdTimeout = 1000;

  devsim::Device a(WithID(701));
  devsim::Device b(WithID(702));
  // Address, port and mode differ between the two devices, so a search result that mixes up their
  // records fails the checks.
  a.State().SetConfig(devsim::ConfigSpace::kNormal, 0x4, IPRecord("10.211.0.71", 51211, 0));
  b.State().SetConfig(devsim::ConfigSpace::kNormal, 0x4, IPRecord("10.211.0.72", 51311, 1));
  // With 0x02 alone the search must report SSL as enabled but not as supported, which shows that
  // the two answers come from separate bits.
  b.State().SetSearchFlags(0x02);
  devsim::UdpResponder responder;
  auto bound = responder.Bind("0.0.0.0", kDevicePort);
  ASSERT_TRUE(bound) << bound.error().Text();
  // Both devices sit behind one responder, so a single broadcast gets two replies while the
  // responder logs one request.
  responder.Add(a);
  responder.Add(b);

  socket::udp::DefaultUDPHandler sock;
  ASSERT_TRUE(sock.InitUDP(testing::netns::kLinkAddr, socket::udp::kLocalPort));
  exchange::datagram::DefaultUDPCmdPacketHandler packets(sock);
  DefaultUDPCmdHandler commands(packets);

  // Search: one record per device, from its IP record and flags.
  auto found = commands.SearchDevice(700);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 2u);
  // Replies may come in either order, so each result is matched by its device ID and not by its
  // position.
  for (const auto& info : *found) {
    if (info.DeviceID == 701) {
      EXPECT_EQ(info.DeviceAddr.Text(), "10.211.0.71");
      EXPECT_EQ(info.DevicePort, 51211);
      EXPECT_EQ(info.ConnectionMode, 0);
    } else {
      EXPECT_EQ(info.DeviceID, 702u);
      EXPECT_EQ(info.DeviceAddr.Text(), "10.211.0.72");
      EXPECT_EQ(info.ConnectionMode, 1);
      EXPECT_TRUE(info.IsSSLEnabled());
      EXPECT_FALSE(info.IsSSLSupported());
    }
  }
  auto searches = responder.Requests();
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].header.Command, cmd::VL2_CMD_UDP_DISCOVER);
  EXPECT_EQ(searches[0].fromPort, socket::udp::kLocalPort);

  // A device that answers twice is listed twice.
  devsim::UdpFault twice;
  // Two devices with two replies each give 4 entries, so the search does not merge results by
  // device ID.
  twice.duplicate = true;
  responder.SetFault(cmd::VL2_CMD_UDP_DISCOVER, twice);
  found = commands.SearchDevice(700);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 4u);
  responder.ClearFaults();

  // Read: a stale reply that waits in the socket is dropped first.
  ASSERT_TRUE(responder.SendTo(testing::netns::kLinkAddr, socket::udp::kLocalPort,
                               devsim::UdpDatagram(devsim::MakeHeader(701, cmd::VL2_CMD_UDP_GET_CONFIG),
                                                   Bytes(444, 0xEE))));
  // The pause lets the stale datagram reach the socket before the read starts. It carries the same
  // device ID and command as the true reply, so if it came later it could be taken for the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto got = commands.GetIPConfig(701, testing::netns::kLinkAddr);
  ASSERT_TRUE(got) << got.error().Text();
  // The stale payload is all 0xEE and would give port 0xEEEE, which is 61166. Seeing 51211 proves
  // that the device's own reply was used.
  EXPECT_EQ(got->IPConfig.Port, 51211);
  EXPECT_EQ(got->IPConfig.IPAddr[0], '1');

  // Write: the device keeps both records; a read gives them back.
  VL2IPConfig ip = got->IPConfig;
  ip.ConnectionMode = 1;
  ip.Port = 40000;
  VL2IPConfigExt ext;
  ext.DNSAddr[10] = 0xAB;
  auto st = commands.SetIPConfig(701, testing::netns::kLinkAddr, ip, ext);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(a.State().Config(devsim::ConfigSpace::kNormal, 0x4), util::record::Encode(ip));
  // One write fills two config entries, the IP record under 0x4 and the extension under 0x400000.
  // DNSAddr begins the extension record, so its element 10 is also byte 10 of the stored bytes.
  EXPECT_EQ((*a.State().Config(devsim::ConfigSpace::kNormal, 0x400000))[10], 0xAB);
  got = commands.GetIPConfig(701, testing::netns::kLinkAddr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->IPConfig.Port, 40000);
  EXPECT_EQ(got->IPConfigExt.DNSAddr[10], 0xAB);

  // A device that refuses the write.
  devsim::UdpFault refuse;
  refuse.code = 257;
  responder.SetFault(cmd::VL2_CMD_UDP_SET_CONFIG, refuse);
  st = commands.SetIPConfig(702, testing::netns::kLinkAddr, ip, ext);
  ASSERT_FALSE(st);
  // Finding the text at position 0 makes this a prefix check, so more text may follow the error
  // name that code 257 is turned into.
  EXPECT_EQ(st.error().Text().rfind("Cannot set IP config: Cannot receive UDP packet: Packet error: VL_ERR_INVALID_PARAM",
                                    0),
            0u)
      << st.error().Text();

  // An unknown device does not answer: the read times out.
  proto::settings::GetTimeoutConfig().CmdTimeout = 200;
  got = commands.GetIPConfig(799, testing::netns::kLinkAddr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Cannot get IP config: Cannot receive UDP packet: i/o timeout");
  sock.CloseUDP();
}

}  // namespace
}  // namespace relvane::proto::command::connectionless
