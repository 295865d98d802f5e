// Link commands: the handshake exchange and the root CA commands, against a
// scripted device on real loopback links (plain and TLS).

#include "tests/proto/socket/link_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "proto/command/conn/conn.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/socket/limits.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::command::conn::GetConnHandler;
using proto::packet::Payload;
using proto::packet::VL2Handshake;
namespace cmd = proto::packet::cmd;

auto& Table() { return proto::socket::connection::GetConnectionHandler(); }

SimplePacket HandshakeReply(const PacketHeader& req, std::uint32_t id, std::uint32_t type, std::uint32_t maxSize,
                            std::size_t payloadSize = VL2Handshake::kSize) {
  VL2Handshake dev{};
  dev.MaxPacketSize = maxSize;
  dev.DualIDSupported = 1;
  auto bytes = util::record::Encode(dev);
  bytes.resize(payloadSize);
  auto r = Peer::Reply(req, 0, bytes);
  r.Header.Param1 = id;
  r.Header.Param2 = type;
  r.Header.DeviceID = 999;  // not used by the gateway
  return r;
}

class LinkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = proto::socket::GetLinkLimits().HandshakeFloor;
    savedCmd_ = proto::settings::GetTimeoutConfig().CmdTimeout;
  }
  void TearDown() override {
    // The links first, until they are gone: their I/O threads read the
    // settings put back below.
    for (auto* l : {&link, &other}) CloseLink(*l);
    proto::socket::GetLinkLimits().HandshakeFloor = saved_;
    proto::settings::GetTimeoutConfig().CmdTimeout = savedCmd_;
  }
  Link link, other;
  std::chrono::milliseconds saved_;
  std::int64_t savedCmd_ = 0;
};

// The plain handshake: the request carries the session key in clear and is
// numbered 0; a stray keep-alive from the device is skipped; the encrypted
// reply is decrypted with the new link's cipher; id and type come from the
// reply's parameters.
TEST_F(LinkCommands, PlainHandshake) {
  link = Connect();
  auto key = Table().AddNotSecured(link.conn);
  ASSERT_TRUE(key);
  link.peer->cipher = *util::crypto::NewVelorinCrypto(*key);
  VL2Handshake own{};
  std::copy(key->begin(), key->end(), own.Key.begin());
  std::thread device([&] {
    auto raw = link.peer->ReadRaw();
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 36u + 68u);
    Bytes header(raw->begin(), raw->begin() + 36);
    Bytes expect{0x7B, 0x7B, 0x3C, 0x3C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0,
                 68,   0,    0,    0,    0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(header, expect);
    EXPECT_EQ(Bytes(raw->begin() + 36, raw->begin() + 40), Bytes(4, 0));  // MaxPacketSize 0
    EXPECT_EQ(Bytes(raw->begin() + 40, raw->begin() + 72), *key);
    EXPECT_EQ(Bytes(raw->begin() + 72, raw->end()), Bytes(32, 0));
    auto req = PacketHeader::Get(raw->data());
    auto stray = SimplePacket::New(5, 0, cmd::VL2_CMD_KEEP_ALIVE, 0, 0);
    link.peer->Send(stray, true);
    link.peer->Send(HandshakeReply(req, 4242, 30, 1024), true);
  });
  auto r = GetConnHandler().Handshake(link.conn, own);
  device.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Info.ID, 4242u);
  EXPECT_EQ(static_cast<std::uint32_t>(r->Info.Type), 30u);
  EXPECT_EQ(r->Handshake.MaxPacketSize, 1024u);
  EXPECT_EQ(r->Handshake.DualIDSupported, 1);
  EXPECT_EQ(*Table().GetSeqNO(link.conn), 1u);
}

TEST_F(LinkCommands, HandshakeFailures) {
  proto::socket::GetLinkLimits().HandshakeFloor = 50ms;
  proto::settings::GetTimeoutConfig().CmdTimeout = 0;  // still bounded by the floor
  link = Connect();
  ASSERT_TRUE(Table().AddNotSecured(link.conn));
  auto silent = GetConnHandler().Handshake(link.conn, {});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(),
            "Cannot handshake: Cannot receive the sync packet: Cannot receive packet: Cannot find the start code: "
            "i/o timeout");

  // A stray packet with an error code ends the exchange with that error.
  proto::settings::GetTimeoutConfig().CmdTimeout = 2000;
  other = Connect();
  ASSERT_TRUE(Table().AddNotSecured(other.conn));
  std::thread device([&] {
    auto req = other.peer->ReadPacket();
    ASSERT_TRUE(req);
    auto bad = SimplePacket::New(5, 2, cmd::VL2_CMD_NOTIFY_EVENT, 0, 0);
    other.peer->Send(bad, false);
  });
  auto failed = GetConnHandler().Handshake(other.conn, {});
  device.join();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with(
      "Cannot handshake: Cannot receive the sync packet: Sync packet error: Packet error: VL_SDK_ERROR_DEVICE_BUSY {"))
      << failed.error().Text();
}

// A short handshake payload gives an all-zero record, not an error; on TLS
// the request's key is all zero.
TEST_F(LinkCommands, TLSHandshakeWithShortRecord) {
  auto ctx = TestTLSConfig();
  ASSERT_TRUE(ctx);
  link = Connect(true, ctx);
  link.peer->sslCtx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  link.peer->sslCtx->set_verify_mode(asio::ssl::verify_none);
  link.peer->tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(link.peer->sock, *link.peer->sslCtx);
  ASSERT_TRUE(Table().Add(link.conn));
  std::thread device([&] {
    std::error_code ec;
    link.peer->tls->handshake(asio::ssl::stream_base::client, ec);
    ASSERT_FALSE(ec) << ec.message();
    auto req = link.peer->ReadPacket();
    ASSERT_TRUE(req);
    EXPECT_FALSE(req->Header.IsEncrypted());
    auto d = req->Data();
    EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 36), Bytes(32, 0));
    link.peer->Send(HandshakeReply(req->Header, 77, 2, 0, 10), false);
  });
  // The TLS handshake runs on the first exchange.
  auto r = GetConnHandler().Handshake(link.conn, {});
  device.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Info.ID, 77u);
  EXPECT_EQ(r->Handshake, VL2Handshake{});
}

// SetRootCA installs over plain links only, DelRootCA removes over TLS only;
// the other way round both succeed without sending.
TEST_F(LinkCommands, RootCACommands) {
  proto::settings::GetTimeoutConfig().CmdTimeout = 2000;
  link = PlainLink(5101);
  other = TLSLink(5102);
  ASSERT_TRUE(other.conn && !other.conn->IsClosed());
  auto cert = std::make_shared<const Bytes>(Bytes{'-', '-', 'C', 'A'});

  link.peer->Serve([](Peer& p, const SimplePacket& req) {
    EXPECT_EQ(req.Header.Command, cmd::VL2_CMD_SET_ROOT_CA);
    EXPECT_EQ(req.Header.Param1, 16u);
    auto d = req.Data();
    std::uint16_t code = Bytes(d.begin(), d.end()) == Bytes{'-', '-', 'C', 'A'} ? 0 : 0x109;
    return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, code), true)};
  });
  other.peer->Serve([](Peer& p, const SimplePacket& req) {
    EXPECT_EQ(req.Header.Command, cmd::VL2_CMD_DEL_ROOT_CA_CERT);
    return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, 0x105), false)};
  });
  auto& h = GetConnHandler();
  EXPECT_TRUE(h.SetRootCA(link.conn, 5101, cert));
  EXPECT_TRUE(h.SetRootCA(other.conn, 5102, cert));  // TLS: nothing sent
  EXPECT_TRUE(h.DelRootCA(link.conn, 5101));         // plain: nothing sent

  auto bad = h.SetRootCA(link.conn, 5101, std::make_shared<const Bytes>());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with(
      "Cannot set root CA: Packet error: 265: Async packet error: Packet error: VL_ERR_SSL_INVALID_CERT {"))
      << bad.error().Text();
  auto del = h.DelRootCA(other.conn, 5102);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Text().starts_with("Packet error: 261: Async packet error: Packet error: "
                                             "VL_ERR_INVALID_SLOT_DATA {"))
      << del.error().Text();

  // The multi forms: the TLS device succeeds without sending.
  proto::command::multi::ConnMap conns{{5101, link.conn}, {5102, other.conn}};
  auto errs = h.SetRootCAMulti(conns, cert);
  EXPECT_TRUE(errs.empty());
  errs = h.DelRootCAMulti(conns);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].DeviceID, 5102u);
}

}  // namespace
}  // namespace relvane::test
