/*
 * Drives simulated devices over loopback sockets and checks both their replies and the state the
 * device object exposes. The fixture connects one device, accepts it and completes the handshake,
 * so each DomainTest case starts on an established session. Call then numbers a request, sends it
 * and reads one reply, while Blocks and Filled build the payloads compared. The UDP case stands
 * apart: two devices sit behind one responder, reached through a raw datagram socket.
 */
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "tests/devsim/fake_gateway.h"
#include "tools/devsim/device.h"
#include "tools/devsim/udp.h"
#include "util/crypto/crypto.h"

namespace relvane::tools::devsim {
namespace {

using testing::FakeGateway;

constexpr std::uint32_t kID = 501;

// A device after its handshake with a scripted gateway over plain TCP.
class DomainTest : public ::testing::Test {
 protected:
  // The gateway already listens once constructed, so its port is known before Connect. Accept must
  // come before Handshake, which writes to the accepted socket; a failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    Options o;
    o.id = kID;
    dev = std::make_unique<Device>(rt, o);
    ASSERT_TRUE(dev->Connect("127.0.0.1", gw.Port()).has_value());
    ASSERT_TRUE(gw.Accept());
    ASSERT_TRUE(gw.Handshake().has_value());
  }
  void TearDown() override { dev.reset(); }

  Packet Call(std::uint16_t command, std::uint16_t code = 0, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
              ByteSpan payload = {}, std::uint32_t deviceID = kID) {
    // The handshake used sequence 0, so the first request carries 1. Call expects the next packet
    // to echo this number and the command, which exposes a stray or late reply.
    Header h = MakeHeader(deviceID, static_cast<cmd::Command>(command), ++seq);
    h.Code = code;
    h.Param1 = p1;
    h.Param2 = p2;
    gw.Send(h, payload);
    auto r = gw.Read();
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_EQ(r->header.SequenceNO, seq);
    EXPECT_EQ(r->header.Command, command);
    return *r;
  }

  // Writes the overall mask and body length, then a mask, length and data for each block. The body
  // is built first because its length precedes it: one 108-byte record gives 8 + 108 = 116, and
  // 124 bytes in all. Blocks stay in the order given, so an expected value must list them as the
  // device returns them.
  static Bytes Blocks(std::initializer_list<std::pair<std::uint32_t, Bytes>> blocks) {
    util::conv::ByteWriter body;
    std::uint32_t mask = 0;
    for (const auto& [m, data] : blocks) {
      mask |= m;
      body.U32(m).U32(static_cast<std::uint32_t>(data.size())).Raw(data);
    }
    util::conv::ByteWriter w;
    w.U32(mask).U32(static_cast<std::uint32_t>(body.Size())).Raw(body.Data());
    return w.Take();
  }

  // Byte i is seed + i modulo 256, so Filled(300, 3) reaches 255 at index 252 and goes on from 0.
  // Different seeds keep records distinguishable when one is returned in place of another.
  static Bytes Filled(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
  }

  // Declared before dev, so the runtime and the gateway are destroyed after the device even
  // without TearDown.
  Runtime rt{1};
  FakeGateway gw{false};
  std::unique_ptr<Device> dev;
  std::uint16_t seq = 0;
};

TEST_F(DomainTest, MaintenanceCommandsChangeTheState) {
  auto& st = dev->State();

  auto cap = Call(cmd::kGetCapability);
  EXPECT_EQ(cap.header.Code, 0);
  EXPECT_EQ(cap.payload, DefaultCapabilities());
  EXPECT_EQ(cap.payload.size(), 81u);

  auto key = Call(cmd::kGetHashKey);
  EXPECT_EQ(key.payload.size(), 32u);
  auto defKey = util::crypto::GetPINHashKey();
  EXPECT_EQ(key.payload, Bytes(defKey.begin(), defKey.end()));
  Bytes newKey(64, 0);
  for (int i = 0; i < 32; ++i) newKey[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(Call(cmd::kSetHashKey, 0, 0, 0, newKey).header.Code, 0);
  EXPECT_EQ(Call(cmd::kGetHashKey).payload, Bytes(newKey.begin(), newKey.begin() + 32));

  EXPECT_EQ(Call(cmd::kSetTime, 0, 1700000000).header.Code, 0);
  EXPECT_EQ(Call(cmd::kGetTime).header.Param1, 1700000000u);

  Call(cmd::kReboot);
  Call(cmd::kLockDevice);
  EXPECT_TRUE(st.Locked());
  Call(cmd::kUnlockDevice);
  EXPECT_FALSE(st.Locked());
  Call(cmd::kFactoryReset);
  Call(cmd::kResetDatabase);
  Call(cmd::kResetConfig, 0);    // with network, without database
  Call(cmd::kResetConfigEx, 1);  // without network, with database
  auto c = st.GetCounters();
  EXPECT_EQ(c.reboots, 1u);
  EXPECT_EQ(c.locks, 1u);
  EXPECT_EQ(c.unlocks, 1u);
  EXPECT_EQ(c.factoryResets, 1u);
  // One clear comes from kResetDatabase and one from kResetConfigEx with Code 1; kFactoryReset and
  // kResetConfig with Code 0 do not count here.
  EXPECT_EQ(c.databaseClears, 2u);
  EXPECT_EQ(c.configResets, 1u);
  EXPECT_EQ(c.configResetsEx, 1u);

  Bytes res = Filled(300, 3);
  EXPECT_EQ(Call(cmd::kUpdateResource, 2, 300, 0, res).header.Code, 0);
  auto resources = st.Resources();
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].code, 2);
  EXPECT_EQ(resources[0].param1, 300u);
  EXPECT_EQ(resources[0].data, res);

  Bytes ca = Filled(50, 'A');
  Call(cmd::kSetRootCA, 0, 16, 0, ca);
  EXPECT_EQ(st.RootCA(), ca);
  Call(cmd::kDelRootCA);
  EXPECT_FALSE(st.RootCA().has_value());
}

TEST_F(DomainTest, ConfigurationReadsBackWhatWasWritten) {
  const Bytes ip = Filled(108, 1), ext = Filled(304, 7);
  auto set = Call(cmd::kSetConfig, 0, 0, 0x400004, Blocks({{0x4, ip}, {0x400000, ext}}));
  EXPECT_EQ(set.header.Code, 0);

  // A read of both records returns them in mask order, as written.
  auto get = Call(cmd::kGetConfig, 0, 0, 0x400004);
  EXPECT_EQ(get.header.Code, 0);
  EXPECT_EQ(get.payload, Blocks({{0x4, ip}, {0x400000, ext}}));

  // A record never written reads as zeros of its kind's size.
  EXPECT_EQ(Call(cmd::kGetConfig, 0, 0, 0x2).payload, Blocks({{0x2, Bytes(808, 0)}}));

  // The extended space is separate: its 0x4 is the 16-byte face extension.
  EXPECT_EQ(Call(cmd::kGetConfigEx, 0, 0, 0x4).payload, Blocks({{0x4, Bytes(16, 0)}}));
  const Bytes faceExt = Filled(16, 9);
  EXPECT_EQ(Call(cmd::kSetConfigEx, 0, 0, 0x4, Blocks({{0x4, faceExt}})).header.Code, 0);
  EXPECT_EQ(Call(cmd::kGetConfigEx, 0, 0, 0xC).payload, Blocks({{0x4, faceExt}, {0x8, Bytes(12, 0)}}));
  EXPECT_EQ(Call(cmd::kGetConfig, 0, 0, 0x4).payload, Blocks({{0x4, ip}}));

  // A block of the wrong size is refused and nothing of the request is kept.
  auto bad = Call(cmd::kSetConfig, 0, 0, 0x12, Blocks({{0x2, Filled(808, 2)}, {0x10, Filled(131, 2)}}));
  EXPECT_EQ(bad.header.Code, kCodeInvalidParam);
  // The 0x2 block came first and had its right size, so zeros here show that the bad 0x10 block
  // stopped it from being stored too.
  EXPECT_EQ(dev->State().Config(ConfigSpace::kNormal, 0x2), Bytes(808, 0));

  // A slave behind the device keeps records of its own.
  const Bytes wg = Filled(208, 4);
  EXPECT_EQ(Call(cmd::kSetConfig, 0, 0, 0x100000, Blocks({{0x100000, wg}}), 9001).header.Code, 0);
  EXPECT_EQ(Call(cmd::kGetConfig, 0, 0, 0x100000, {}, 9001).payload, Blocks({{0x100000, wg}}));
  EXPECT_EQ(Call(cmd::kGetConfig, 0, 0, 0x100000).payload, Blocks({{0x100000, Bytes(208, 0)}}));

  // A reset without network settings keeps the IP records; with them it does not.
  Call(cmd::kResetConfigEx);
  EXPECT_EQ(dev->State().Config(ConfigSpace::kNormal, 0x4), ip);
  // The same bit in the extended space is the face record written above, which gets no such
  // protection and returns to zeros.
  EXPECT_EQ(dev->State().Config(ConfigSpace::kExtended, 0x4), Bytes(16, 0));
  Call(cmd::kResetConfig);
  EXPECT_EQ(dev->State().Config(ConfigSpace::kNormal, 0x4), Bytes(108, 0));
}

// A plain UDP peer standing in for the gateway's UDP socket.
class UdpPeer {
 public:
  UdpPeer() : sock_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  void Send(std::uint16_t port, Header h, ByteSpan payload = {}) {
    auto dg = UdpDatagram(h, payload);
    sock_.send_to(asio::buffer(dg), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  std::optional<Packet> Read(std::chrono::milliseconds timeout = 2s) {
    std::array<std::uint8_t, 2048> buf{};
    std::size_t got = 0;
    bool done = false;
    asio::ip::udp::endpoint from;
    sock_.async_receive_from(asio::buffer(buf), from, [&](const asio::error_code& ec, std::size_t n) {
      done = true;
      if (!ec) got = n;
    });
    // A context that ran out of work stays stopped, so without restart a second Read would return
    // at once.
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
      // The pending handler refers to buf, from and the flags on this stack frame, so the
      // cancelled receive is run to its end before returning.
      sock_.cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    // Datagrams have one fixed size and PayloadSize tells how much of it is payload. A receive
    // error leaves got at 0 and fails here.
    EXPECT_EQ(got, kUdpDatagramSize);
    Packet p;
    p.header = Header::Get(buf.data());
    p.payload.assign(buf.begin() + kHeaderSize, buf.begin() + kHeaderSize + p.header.PayloadSize);
    return p;
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket sock_;
};

TEST(UdpResponderTest, SearchAndIPConfig) {
  Runtime rt(1);
  Options a, b;
  a.id = 11;
  a.type = 8;
  b.id = 12;
  Device devA(rt, a), devB(rt, b);
  Bytes ip(108, 0);
  ip[0] = 1;  // ConnectionMode
  ip[1] = 1;  // UseDHCP
  // Ten characters without a terminator; the zeros the record was filled with end the string.
  std::memcpy(ip.data() + 4, "127.0.0.11", 10);
  // Low byte first: 0xC80B = 200 * 256 + 11 = 51211.
  ip[68] = 0x0B;  // Port 51211
  ip[69] = 0xC8;
  devA.State().SetConfig(ConfigSpace::kNormal, 0x4, ip);
  devA.State().SetSearchFlags(0x3);
  devA.State().SetConnectedIP({127, 0, 0, 1});

  UdpResponder udp(rt);
  udp.Add(devA);
  udp.Add(devB);
  auto port = udp.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  UdpPeer peer;

  // Search: one reply per device, each with its record.
  peer.Send(*port, MakeHeader(0, cmd::kUdpDiscover), Bytes(988, 0));
  // Keyed by device because the order of the replies is not fixed; two entries also rule out one
  // device answering twice.
  std::map<std::uint32_t, Packet> replies;
  for (int i = 0; i < 2; ++i) {
    auto r = peer.Read();
    ASSERT_TRUE(r.has_value());
    replies[r->header.DeviceID] = *r;
  }
  ASSERT_EQ(replies.size(), 2u);
  const Bytes& rec = replies[11].payload;
  ASSERT_EQ(rec.size(), 32u);
  util::conv::ByteReader rd(rec);
  EXPECT_EQ(*rd.U32(), 11u);
  EXPECT_EQ(*rd.U16(), 8);
  EXPECT_EQ(*rd.U8(), 1);  // UseDhcp
  EXPECT_EQ(*rd.U8(), 1);  // ConnectionMode
  auto addr = *rd.Raw(16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(addr.data())), "127.0.0.11");
  EXPECT_EQ(*rd.U16(), 51211);
  EXPECT_EQ(*rd.U8(), 0);
  EXPECT_EQ(*rd.U8(), 0x3);
  EXPECT_EQ(*rd.U32(), 0x0100007Fu);
  EXPECT_EQ(replies[12].header.Command, cmd::kUdpDiscover);

  // Get: only the addressed device answers, with both IP blocks.
  Header get = MakeHeader(11, cmd::kUdpGetConfig);
  get.Param2 = 0x400004;
  peer.Send(*port, get);
  auto g = peer.Read();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->header.DeviceID, 11u);
  EXPECT_EQ(g->header.Command, cmd::kUdpGetConfig);
  ASSERT_EQ(g->payload.size(), 444u);
  EXPECT_EQ(Bytes(g->payload.begin() + 16, g->payload.begin() + 124), ip);
  EXPECT_FALSE(peer.Read(200ms).has_value());

  // Set: the records are stored and the device confirms.
  Bytes ip2(108, 0x22), ext2(304, 0x33);
  util::conv::ByteWriter w;
  // The body length is (8 + 108) + (8 + 304) = 428.
  w.U32(0x400004).U32(428).U32(0x4).U32(108).Raw(ip2).U32(0x400000).U32(304).Raw(ext2);
  Header set = MakeHeader(12, cmd::kUdpSetConfig);
  set.Param2 = 0x400004;
  peer.Send(*port, set, w.Data());
  auto s = peer.Read();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->header.Code, 0);
  EXPECT_EQ(s->header.DeviceID, 12u);
  EXPECT_EQ(devB.State().Config(ConfigSpace::kNormal, 0x4), ip2);
  EXPECT_EQ(devB.State().Config(ConfigSpace::kNormal, 0x400000), ext2);

  // A device unknown to the responder gets no answer; a fault changes the code.
  peer.Send(*port, MakeHeader(99, cmd::kUdpGetConfig));
  EXPECT_FALSE(peer.Read(200ms).has_value());
  udp.SetFault(cmd::kUdpGetConfig, UdpFault{.code = 0x101});
  peer.Send(*port, get);
  auto f = peer.Read();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->header.Code, 0x101);
  // The request was sent earlier and got no reply, yet the responder has it on record.
  EXPECT_TRUE(udp.WaitFor([](const UdpRequest& r) { return r.header.DeviceID == 99; }).has_value());
}

}  // namespace
}  // namespace relvane::tools::devsim
