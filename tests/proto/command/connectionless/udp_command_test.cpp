/*
 * Runs the UDP search and IP set-up commands against scripted devices and checks both the
 * datagrams sent and the replies accepted. A Gateway sends through its own socket; a
 * ScriptedDevice receives the request, and the test answers the address it came from with
 * hand-built replies, good or bad. The commands block until they are answered or time out, so
 * where the test must answer, they run in std::async. Devices must be bound before a command
 * starts, or its request is lost. Tests that send go on only where RunInPrivateNetns returns true,
 * in the child process.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "proto/command/connectionless/connectionless.h"
#include "proto/command/exchange/datagram/datagram.h"
#include "proto/packet/packet.h"
#include "proto/settings/settings.h"
#include "proto/socket/udp/udp.h"
#include "tests/proto/command/connectionless/netns.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::connectionless {
namespace {

namespace cmd = proto::packet::cmd;
using asio::ip::udp;
using proto::packet::PacketHeader;
using util::conv::Bytes;
using util::conv::ByteWriter;

// A device on port 51210 whose answers the test writes byte by byte.
class ScriptedDevice {
 public:
  // The options need an open socket, and address reuse must be set before bind to have effect.
  // Binding to any address lets the device receive broadcasts too. Another port gives a second
  // sender, which plays the forger.
  explicit ScriptedDevice(std::uint16_t port = kDevicePort) : sock_(io_) {
    sock_.open(udp::v4());
    sock_.set_option(asio::socket_base::reuse_address(true));
    sock_.set_option(asio::socket_base::broadcast(true));
    sock_.bind(udp::endpoint(asio::ip::address_v4::any(), port));
  }

  // The next request, or none within 3 s.
  std::optional<std::pair<udp::endpoint, Bytes>> Receive() {
    // The blocking receive_from has no time-out, so poll waits first; a time-out and a poll error
    // both come back as no request. The buffer is larger than the 1,024 bytes expected, so a
    // request that is too long shows in its size instead of being cut unnoticed.
    pollfd pfd{sock_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, 3000) <= 0) return std::nullopt;
    Bytes buf(2048);
    udp::endpoint from;
    auto n = sock_.receive_from(asio::buffer(buf), from);
    buf.resize(n);
    return std::make_pair(from, buf);
  }

  void Send(const udp::endpoint& to, const Bytes& datagram) { sock_.send_to(asio::buffer(datagram), to); }

 private:
  // Declared before the socket that uses it, so it is built first and destroyed last.
  asio::io_context io_;
  udp::socket sock_;
};

// A datagram as a device writes it: header, then the payload area.
Bytes Reply(std::uint32_t deviceID, cmd::Command c, std::uint16_t code, const Bytes& payload,
            std::size_t total = 1024) {
  // The header gives the payload's full size even when total cuts the datagram short: with a
  // 32-byte record and a total of 36 + 28 it says 32 while 28 bytes follow.
  auto h = PacketHeader::Make(deviceID, 0x02, 0, 0, 1, static_cast<std::uint32_t>(payload.size()), code, c, 0, 0);
  Bytes out;
  h.AppendTo(out);
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(total, 0);  // zero-padded, or cut short
  return out;
}

Bytes DeviceInfo(std::uint32_t id, std::uint8_t flag, const std::string& addr) {
  VL2UdpDeviceInfo info;
  info.DeviceID = id;
  info.DeviceType = 7;
  info.ConnectionMode = 1;
  std::copy(addr.begin(), addr.end(), info.DeviceAddr.begin());
  info.DevicePort = 51211;
  info.Flag = flag;
  info.ConnectedIP = {10, 211, 0, 9};
  return util::record::Encode(info);
}

// The get reply: two blocks of main header, sub header and record.
Bytes IPConfigReply(std::uint8_t ipFill, std::uint8_t extFill) {
  // Each header is a pair of 32-bit numbers, a tag and a size; 428 is 8 + 108 + 8 + 304. The main
  // header is repeated before the second record, so the payload is 444 bytes, 8 more than in a set
  // request. One fill byte per record lets a test tell from a single field which reply was taken.
  ByteWriter w;
  w.U32(0x400004).U32(428).U32(0x4).U32(108).Zeros(0);
  for (int i = 0; i < 108; ++i) w.U8(ipFill);
  w.U32(0x400004).U32(428).U32(0x400000).U32(304);
  for (int i = 0; i < 304; ++i) w.U8(extFill);
  return w.Take();
}

// Numbers are little-endian, so port 51211, or 0xC80B, appears as 0b c8, while the four IP bytes
// keep their written order. The record is 32 bytes in all.
const std::vector<test::Golden<UdpRecords>> kGolden{
    {"search reply",
     VL2UdpDeviceInfo{0x0A0B0C0D, 7, 1, 0, util::record::FixedText<16>::Of("10.211.0.10"), 51211, 2, 0x0B,
                      {10, 211, 0, 9}},
     "0d0c0b0a 0700 01 00 | 31302e3231312e302e3130 00*5 | 0bc8 02 0b | 0ad30009"},
};

TEST(UdpRecords, Golden) { test::CheckGolden(kGolden); }

// The gateway side: its own socket on the namespace's address, port 51212.
struct Gateway {
  // CmdTimeout is process-wide and kept short so that an unanswered get or set fails soon. It
  // reaches no other test, because each Gateway lives in a child process that runs one test. The
  // address bound here exists only after RunInPrivateNetns has set it up.
  Gateway() : packets(socket), commands(packets) {
    proto::settings::GetTimeoutConfig().CmdTimeout = 400;
    auto st = socket.InitUDP(testing::netns::kLinkAddr, socket::udp::kLocalPort);
    EXPECT_TRUE(st) << st.error().Text();
  }
  ~Gateway() { socket.CloseUDP(); }
  // Members are built in this order and each handler takes the one before it, so the order must
  // stay.
  socket::udp::DefaultUDPHandler socket;
  exchange::datagram::DefaultUDPCmdPacketHandler packets;
  DefaultUDPCmdHandler commands;
};

TEST(UdpSearch, ListsEveryReplyInArrivalOrder) {
  if (!testing::netns::RunInPrivateNetns()) return;
  ScriptedDevice dev;
  Gateway gw;
  auto search = std::async(std::launch::async, [&] { return gw.commands.SearchDevice(1500); });

  auto req = dev.Receive();
  ASSERT_TRUE(req);
  ASSERT_EQ(req->second.size(), 1024u) << "every request is one 1,024-byte datagram";
  auto h = PacketHeader::Get(req->second.data());
  EXPECT_EQ(h.Command, cmd::VL2_CMD_UDP_DISCOVER);
  EXPECT_EQ(h.DeviceID, 0u);
  EXPECT_EQ(h.TotalNo, 1);
  EXPECT_EQ(h.PayloadSize, 0u);
  EXPECT_EQ(h.Flag, 0);
  EXPECT_EQ(req->first.port(), socket::udp::kLocalPort);

  // Device 10 answers twice; device 11 answers with a shorter datagram and
  // the TLS-enabled bit alone.
  dev.Send(req->first, Reply(10, cmd::VL2_CMD_UDP_DISCOVER, 0, DeviceInfo(10, 0x01, "10.211.0.10")));
  dev.Send(req->first, Reply(11, cmd::VL2_CMD_UDP_DISCOVER, 0, DeviceInfo(11, 0x02, "10.211.0.11"), 36 + 28));
  dev.Send(req->first, Reply(10, cmd::VL2_CMD_UDP_DISCOVER, 0, DeviceInfo(10, 0x01, "10.211.0.10")));

  auto found = search.get();
  ASSERT_TRUE(found) << found.error().Text();
  // Three records for two devices: the search does not merge repeats, so a caller that wants one
  // entry per device has to do that itself.
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].DeviceID, 10u);
  EXPECT_EQ((*found)[0].DeviceAddr.Text(), "10.211.0.10");
  EXPECT_EQ((*found)[0].DevicePort, 51211);
  EXPECT_EQ((*found)[0].ConnectedIP, (std::array<std::uint8_t, 4>{10, 211, 0, 9}));
  EXPECT_TRUE((*found)[0].IsSSLSupported());
  EXPECT_EQ((*found)[1].DeviceID, 11u);
  EXPECT_FALSE((*found)[1].IsSSLSupported());
  EXPECT_TRUE((*found)[1].IsSSLEnabled());
  EXPECT_EQ((*found)[1].ConnectedIP, (std::array<std::uint8_t, 4>{})) << "bytes past a short datagram read as zero";
  EXPECT_EQ((*found)[2].DeviceID, 10u);
}

TEST(UdpSearch, ZeroTimeoutAndBadReplies) {
  if (!testing::netns::RunInPrivateNetns()) return;
  ScriptedDevice dev;
  Gateway gw;
  auto none = gw.commands.SearchDevice(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Also takes the first request off the device's socket; left there, it would be mistaken for the
  // request of the second search below.
  ASSERT_TRUE(dev.Receive()) << "the search went out";

  // Only well-formed search replies count; anything else from anyone is
  // dropped and cannot fail the search.
  auto search = std::async(std::launch::async, [&] { return gw.commands.SearchDevice(800); });
  auto req = dev.Receive();
  ASSERT_TRUE(req);
  dev.Send(req->first, Reply(12, cmd::VL2_CMD_UDP_DISCOVER, 0, {}));  // PayloadSize 0
  // The datagram is padded to 1,024 bytes, so it is the stated PayloadSize of 31, one less than a
  // record, that rules this reply out.
  dev.Send(req->first, Reply(13, cmd::VL2_CMD_UDP_DISCOVER, 0, Bytes(31, 1)));  // no whole record
  dev.Send(req->first, Reply(14, cmd::VL2_CMD_UDP_GET_CONFIG, 0, DeviceInfo(14, 0, "z")));
  dev.Send(req->first, Bytes{0x7B, 0x7B});  // not even a header
  dev.Send(req->first, Reply(10, cmd::VL2_CMD_UDP_DISCOVER, 0, DeviceInfo(10, 0, "x")));
  auto got = search.get();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].DeviceID, 10u);
}

// A search is bounded in time and in records whoever answers, and keeps
// nothing but records however much arrives.
TEST(UdpSearch, BoundedAgainstFloodsAndEndlessTimeouts) {
  if (!testing::netns::RunInPrivateNetns()) return;
  ScriptedDevice dev;
  Gateway gw;
  // The limit of 300 ms takes the place of the longer time-out asked for; the 30 s wait below just
  // leaves room for a slow machine.
  gw.commands.SetSearchLimits({.MaxTimeoutMs = 300, .MaxRecords = 20});

  // The client's time-out is a 32-bit number of milliseconds: 49 days.
  auto endless = std::async(std::launch::async, [&] { return gw.commands.SearchDevice(0xFFFFFFFFll); });
  ASSERT_TRUE(dev.Receive());
  ASSERT_EQ(endless.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the time-out is cut";
  auto none = endless.get();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // With the time limit raised to the full 60 s, reaching 20 records is what has to end the search
  // within the 30 s waited for below.
  gw.commands.SetSearchLimits({.MaxTimeoutMs = 60000, .MaxRecords = 20});
  auto search = std::async(std::launch::async, [&] { return gw.commands.SearchDevice(60000); });
  auto req = dev.Receive();
  ASSERT_TRUE(req);
  // A flood of junk and of replies: the search ends at its limit of records
  // long before its time-out.
  const auto junk = Reply(99, cmd::VL2_CMD_UDP_SET_CONFIG, 0, Bytes(900, 0xAB));
  // One round in eight carries a valid reply, so with none lost the twentieth goes out at i = 152.
  // A flood can make the socket drop datagrams, so the loop goes on until the search ends, up to
  // 100,000 rounds, with short pauses that let the receiver catch up.
  for (std::uint32_t i = 0; search.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && i < 100000;
       ++i) {
    dev.Send(req->first, junk);
    if (i % 8 == 0) dev.Send(req->first, Reply(1000 + i, cmd::VL2_CMD_UDP_DISCOVER, 0, DeviceInfo(1000 + i, 0, "f")));
    if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(search.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto got = search.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 20u);
  for (const auto& r : *got) EXPECT_GE(r.DeviceID, 1000u);
}

// IP set-up works while a search waits for replies, and the search still
// gets its own.
TEST(UdpSearch, IPSetUpRunsWhileASearchWaits) {
  if (!testing::netns::RunInPrivateNetns()) return;
  ScriptedDevice dev;
  Gateway gw;
  auto search = std::async(std::launch::async, [&] { return gw.commands.SearchDevice(5000); });
  auto sreq = dev.Receive();
  ASSERT_TRUE(sreq);
  EXPECT_EQ(PacketHeader::Get(sreq->second.data()).Command, cmd::VL2_CMD_UDP_DISCOVER);

  auto get = std::async(std::launch::async, [&] { return gw.commands.GetIPConfig(10, testing::netns::kLinkAddr); });
  auto greq = dev.Receive();
  ASSERT_TRUE(greq) << "the get went out while the search waits";
  EXPECT_EQ(PacketHeader::Get(greq->second.data()).Command, cmd::VL2_CMD_UDP_GET_CONFIG);
  // Both replies go to the same gateway socket while both commands wait, so each has to reach its
  // command by the command code in the header.
  dev.Send(greq->first, Reply(10, cmd::VL2_CMD_UDP_DISCOVER, 0, DeviceInfo(10, 0, "10.211.0.1")));
  dev.Send(greq->first, Reply(10, cmd::VL2_CMD_UDP_GET_CONFIG, 0, IPConfigReply(0x01, 0x02)));
  auto got = get.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->IPConfig.ConnectionMode, 0x01);
  // The search has 5 s, far longer than an answered get needs, so it must still be running here.
  EXPECT_EQ(search.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the get did not wait for the search";

  auto found = search.get();
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].DeviceID, 10u);
}

TEST(UdpIPConfig, GetTakesOnlyTheAddressedDevicesReply) {
  if (!testing::netns::RunInPrivateNetns()) return;
  ScriptedDevice dev;
  ScriptedDevice other(51299);
  Gateway gw;

  // A late reply waits in the socket before the request: it is dropped.
  other.Send(udp::endpoint(asio::ip::make_address(testing::netns::kLinkAddr), socket::udp::kLocalPort),
             Reply(10, cmd::VL2_CMD_UDP_GET_CONFIG, 0, IPConfigReply(0xEE, 0xEE)));
  // Gives the datagram time to reach the gateway's socket before the request goes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto get = std::async(std::launch::async, [&] { return gw.commands.GetIPConfig(10, testing::netns::kLinkAddr); });
  auto req = dev.Receive();
  ASSERT_TRUE(req);
  ASSERT_EQ(req->second.size(), 1024u);
  auto h = PacketHeader::Get(req->second.data());
  EXPECT_EQ(h.Command, cmd::VL2_CMD_UDP_GET_CONFIG);
  EXPECT_EQ(h.DeviceID, 10u);
  // 0x400004 is 0x4 and 0x400000 combined, the tags of the two records in the reply.
  EXPECT_EQ(h.Param2, 0x400004u);
  EXPECT_EQ(h.PayloadSize, 0u);

  // Strays: a search reply of device 11, the right command for another
  // device, and a forged reply from another port.
  dev.Send(req->first, Reply(11, cmd::VL2_CMD_UDP_DISCOVER, 0, DeviceInfo(11, 0, "y")));
  dev.Send(req->first, Reply(12, cmd::VL2_CMD_UDP_GET_CONFIG, 0, IPConfigReply(0xCC, 0xCC)));
  other.Send(req->first, Reply(10, cmd::VL2_CMD_UDP_GET_CONFIG, 0, IPConfigReply(0xDD, 0xDD)));
  // The true reply comes last and each fake get reply has its own fill byte, so a wrongly accepted
  // one fails the checks below and its value tells which it was.
  dev.Send(req->first, Reply(10, cmd::VL2_CMD_UDP_GET_CONFIG, 0, IPConfigReply(0x01, 0x02)));

  auto got = get.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->IPConfig.ConnectionMode, 0x01);
  EXPECT_EQ(got->IPConfig.SSLServerPort, 0x0101);
  EXPECT_EQ(got->IPConfigExt.DNSAddr[15], 0x02);
}

TEST(UdpIPConfig, GetFailures) {
  if (!testing::netns::RunInPrivateNetns()) return;
  ScriptedDevice dev;
  Gateway gw;

  auto get = std::async(std::launch::async, [&] { return gw.commands.GetIPConfig(10, testing::netns::kLinkAddr); });
  auto req = dev.Receive();
  ASSERT_TRUE(req);
  dev.Send(req->first, Reply(10, cmd::VL2_CMD_UDP_GET_CONFIG, 262, {}));
  auto got = get.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("Cannot get IP config: Cannot receive UDP packet: Packet error: "
                                     "VL_ERR_CANNOT_FIND_USER {",
                                     0),
            0u)
      << got.error().Text();

  get = std::async(std::launch::async, [&] { return gw.commands.GetIPConfig(10, testing::netns::kLinkAddr); });
  req = dev.Receive();
  ASSERT_TRUE(req);
  // Code 0 with no payload: the exchange succeeds and the decoding fails, hence an error without
  // the "Cannot get IP config" prefix.
  dev.Send(req->first, Reply(10, cmd::VL2_CMD_UDP_GET_CONFIG, 0, {}));
  got = get.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Invalid ipconfig data: EOF");

  // No answer at all.
  got = gw.commands.GetIPConfig(10, testing::netns::kLinkAddr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Cannot get IP config: Cannot receive UDP packet: i/o timeout");
}

TEST(UdpIPConfig, SetSendsBothRecordsAndTrustsOnlyTheDevice) {
  if (!testing::netns::RunInPrivateNetns()) return;
  ScriptedDevice dev;
  ScriptedDevice other(51299);
  Gateway gw;

  config::data::VL2IPConfig ip;
  ip.ConnectionMode = 1;
  ip.Port = 51211;
  config::data::VL2IPConfigExt ext;
  ext.DNSAddr[0] = 0x5A;

  auto set = std::async(std::launch::async, [&] { return gw.commands.SetIPConfig(10, testing::netns::kLinkAddr, ip, ext); });
  auto req = dev.Receive();
  ASSERT_TRUE(req);
  const Bytes& d = req->second;
  ASSERT_EQ(d.size(), 1024u);
  auto h = PacketHeader::Get(d.data());
  EXPECT_EQ(h.Command, cmd::VL2_CMD_UDP_SET_CONFIG);
  EXPECT_EQ(h.DeviceID, 10u);
  // 436 is 8 for the main header, 8 + 108 for the first record and 8 + 304 for the second. The
  // main header is not repeated here, so the second sub header is at payload offset 124 and its
  // record at 132.
  EXPECT_EQ(h.PayloadSize, 436u);
  EXPECT_EQ(h.Param2, 0x400004u);
  const Bytes headers(d.begin() + 36, d.begin() + 52);
  EXPECT_EQ(headers, (Bytes{0x04, 0, 0x40, 0, 0xAC, 0x01, 0, 0, 0x04, 0, 0, 0, 108, 0, 0, 0}));
  EXPECT_EQ(d[52], 1) << "ConnectionMode";
  EXPECT_EQ(d[52 + 68], 0x0B) << "Port low byte";
  const Bytes extHeader(d.begin() + 36 + 124, d.begin() + 36 + 132);
  EXPECT_EQ(extHeader, (Bytes{0, 0, 0x40, 0, 0x30, 0x01, 0, 0}));
  EXPECT_EQ(d[36 + 132], 0x5A);
  EXPECT_TRUE(std::all_of(d.begin() + 36 + 436, d.end(), [](std::uint8_t b) { return b == 0; }));

  // A forged confirmation from another port, and one for another command,
  // never confirm the set; the device's own one does.
  other.Send(req->first, Reply(10, cmd::VL2_CMD_UDP_SET_CONFIG, 0, {}));
  dev.Send(req->first, Reply(10, cmd::VL2_CMD_UDP_GET_CONFIG, 0, {}));
  // Code 1 still confirms the set, unlike the 262 that fails a get above.
  dev.Send(req->first, Reply(10, cmd::VL2_CMD_UDP_SET_CONFIG, 1, {}));
  auto st = set.get();
  EXPECT_TRUE(st) << st.error().Text();

  // Only forged confirmations: the set times out.
  set = std::async(std::launch::async, [&] { return gw.commands.SetIPConfig(10, testing::netns::kLinkAddr, ip, ext); });
  req = dev.Receive();
  ASSERT_TRUE(req);
  other.Send(req->first, Reply(10, cmd::VL2_CMD_UDP_SET_CONFIG, 0, {}));
  // This one comes from the right port but with another device's ID; both must match.
  dev.Send(req->first, Reply(11, cmd::VL2_CMD_UDP_SET_CONFIG, 0, {}));
  st = set.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Cannot set IP config: Cannot receive UDP packet: i/o timeout");
}

// Nothing is sent here, so no namespace is needed. The send comes before any waiting, so even a
// search with a zero time-out reports the closed socket. Comparing the full texts fixes the prefix
// that each layer adds.
TEST(UdpSocket, OperationsFailWithoutAnOpenSocket) {
  socket::udp::DefaultUDPHandler sock;
  exchange::datagram::DefaultUDPCmdPacketHandler packets(sock);
  DefaultUDPCmdHandler commands(packets);
  auto found = commands.SearchDevice(0);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "Cannot send the UDP search packet: Cannot send UDP packet: UDP socket is not open");
  auto st = commands.SetIPConfig(1, testing::netns::kLinkAddr, {}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Cannot set IP config: Cannot send UDP packet: UDP socket is not open");
  sock.CloseUDP();  // closing a socket that is not open is fine
}

TEST(UdpSocket, InitFailsOnAnAddressItCannotBind) {
  socket::udp::DefaultUDPHandler sock;
  // Port 0 lets the system choose a free port, which leaves the address as the cause of the
  // failure. A failed InitUDP must leave no local endpoint behind.
  auto st = sock.InitUDP("192.0.2.1", 0);  // not a local address
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("Cannot init UDP: ", 0), 0u) << st.error().Text();
  EXPECT_FALSE(sock.LocalEndpoint());
}

}  // namespace
}  // namespace relvane::proto::command::connectionless
