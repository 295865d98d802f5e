// The gateway's device link against simulated devices over loopback: the
// gateway dials the devices (plain and TLS), runs encrypted and fragmented
// exchanges, keep-alives in both directions, the root CA commands, and
// receives the devices' own packets.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "proto/command/conn/conn.h"
#include "proto/command/exchange/exchange.h"
#include "proto/crypto/cert/cert.h"
#include "proto/device/connect/connect.h"
#include "proto/handler/receive/receive.h"
#include "proto/settings/settings.h"
#include "proto/socket/connection/connection.h"
#include "proto/socket/limits.h"
#include "tests/support/gateway.h"
#include "tools/devsim/device.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;
using proto::packet::Payload;
using proto::packet::SimplePacket;
using proto::socket::connection::ConnectionEvent;
using proto::socket::connection::ConnectionEventQueue;
using proto::socket::connection::ConnectionEventType;
using util::conv::Bytes;
namespace devsim = tools::devsim;
namespace cmd = proto::packet::cmd;

auto& Table() { return proto::socket::connection::GetConnectionHandler(); }
auto& Dialer() { return proto::device::connect::GetConnectHandler(); }

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

class LinkWithDevsim : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MakeCertificates(dir_.Path());
    proto::settings::GetCertConfig().Dir = dir_.Path();
    proto::crypto::cert::InitCert();
    saved_ = proto::settings::GetTimeoutConfig();
    proto::settings::GetTimeoutConfig().CmdTimeout = 2000;
    events_ = std::make_shared<ConnectionEventQueue>(64);
    Table().SetConnectionListener(events_);
  }
  void TearDown() override {
    Table().RemoveConnectionListener();
    Table().DeleteAll();
    auto& t = proto::settings::GetTimeoutConfig();
    t.CmdTimeout = saved_.CmdTimeout;
    t.KeepAliveTimeout = saved_.KeepAliveTimeout;
    proto::settings::GetServerConfig().IP.clear();
  }

  // A device that waits for the gateway to dial it.
  std::unique_ptr<devsim::Device> Listening(std::uint32_t id, devsim::Transport transport,
                                            std::uint16_t* port, std::uint32_t maxPacket = 1024) {
    devsim::Options o;
    o.id = id;
    o.type = 10;
    o.transport = transport;
    o.handshake.MaxPacketSize = maxPacket;
    o.replyMaxPacketSize = maxPacket;
    auto d = std::make_unique<devsim::Device>(o);
    auto p = d->Listen("127.0.0.1", 0);
    EXPECT_TRUE(p);
    *port = p ? *p : 0;
    return d;
  }
  std::optional<ConnectionEvent> NextEvent() { return events_->PopFor(5s); }

  test::TempDir dir_;
  proto::settings::TimeoutConfig saved_;
  std::shared_ptr<ConnectionEventQueue> events_;
};

// A plain outgoing link: the exact handshake request, the identity the
// device announces, TCP_CONNECTED, then an encrypted exchange split into
// 1024-byte packets in both directions.
TEST_F(LinkWithDevsim, PlainConnectAndFragmentedExchange) {
  std::uint16_t port = 0;
  auto dev = Listening(501, devsim::Transport::kPlain, &port);
  auto reply = Pattern(3000, 7);
  dev->On(devsim::cmd::kGetConfig, [&](const devsim::Request&, devsim::DeviceState&) {
    return devsim::Reply::WithPayload(reply);
  });

  auto info = Dialer().Connect(fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->ID, 501u);
  EXPECT_EQ(static_cast<std::uint32_t>(info->Type), 10u);
  ASSERT_TRUE(dev->WaitHandshake());
  EXPECT_EQ(NextEvent(), (ConnectionEvent{501, ConnectionEventType::TCP_CONNECTED}));

  auto raw = dev->HandshakeRequestBytes();
  ASSERT_EQ(raw.size(), 36u + 68u);
  Bytes header(raw.begin(), raw.begin() + 36);
  EXPECT_EQ(header, (Bytes{0x7B, 0x7B, 0x3C, 0x3C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0,
                           68,   0,    0,    0,    0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto gw = dev->GatewayHandshake();
  EXPECT_EQ(gw.MaxPacketSize, 0u);
  EXPECT_NE(gw.Key, (std::array<std::uint8_t, 32>{}));  // the session key
  EXPECT_EQ(Bytes(raw.begin() + 40, raw.begin() + 72), Bytes(gw.Key.begin(), gw.Key.end()));
  EXPECT_EQ(Bytes(raw.begin() + 72, raw.end()), Bytes(32, 0));

  auto conn = Table().GetConn(501);
  ASSERT_TRUE(conn);
  EXPECT_EQ(Table().GetInfo(501)->Handshake->MaxPacketSize, 1024u);

  auto sent = Pattern(2000, 3);
  auto r = proto::command::exchange::GetAsyncCmdHandler().HandleData(
      *conn, SimplePacket::New(501, 0, cmd::VL2_CMD_GET_CONFIG, 0x4, 0, Payload(sent)), 2000);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Data, reply);
  EXPECT_EQ(r->Packets.size(), 4u);  // 976 + 976 + 976 + 72
  for (const auto& p : r->Packets) EXPECT_TRUE(p.Header.IsEncrypted());

  auto req = dev->WaitForCommand(devsim::cmd::kGetConfig);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->payload, sent);
  ASSERT_EQ(req->fragments.size(), 3u);
  EXPECT_EQ(req->fragments[0].PayloadSize, 976u);
  EXPECT_EQ(req->fragments[1].PayloadSize, 976u);
  EXPECT_EQ(req->fragments[2].PayloadSize, 48u);
  for (const auto& f : req->fragments) {
    EXPECT_TRUE(f.IsEncrypted());
    EXPECT_EQ(f.SequenceNO, req->header.SequenceNO);
  }

  // Device error codes come back as the full text.
  dev->SetFault(devsim::cmd::kGetConfig, {.code = 0x102, .times = 1});
  auto bad = proto::command::exchange::GetAsyncCmdHandler().Handle(
      *conn, SimplePacket::New(501, 0, cmd::VL2_CMD_GET_CONFIG, 0, 0), 2000);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with(
      "Packet error: 258: Async packet error: Packet error: VL_ERR_INVALID_PACKET {StartCode:[123 123 60 60]"))
      << bad.error().Text();
}

// A TLS outgoing link: the gateway is the TLS server on the socket it
// dialled, the handshake record carries no key, and the root CA can only be
// deleted over it.
TEST_F(LinkWithDevsim, TLSConnectAndRootCA) {
  std::uint16_t port = 0;
  auto dev = Listening(502, devsim::Transport::kTLS, &port);
  auto info = Dialer().ConnectSSL(fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->ID, 502u);
  EXPECT_EQ(NextEvent(), (ConnectionEvent{502, ConnectionEventType::TLS_CONNECTED}));
  ASSERT_TRUE(dev->WaitHandshake());
  EXPECT_EQ(dev->GatewayHandshake().Key, (std::array<std::uint8_t, 32>{}));
  auto raw = dev->HandshakeRequestBytes();
  EXPECT_EQ(raw[12], 0);  // sent in clear inside TLS

  auto conn = *Table().GetConn(502);
  EXPECT_TRUE(conn->IsTLS());
  auto& h = proto::command::conn::GetConnHandler();
  EXPECT_TRUE(h.SetRootCA(conn, 502, proto::crypto::cert::GetRootCA()));  // nothing sent on TLS
  EXPECT_TRUE(h.DelRootCA(conn, 502));
  auto del = dev->WaitForCommand(devsim::cmd::kDelRootCA);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->header.DeviceID, 502u);
  EXPECT_TRUE(dev->Requests(devsim::cmd::kSetRootCA).empty());

  // An exchange with fragments both ways over TLS, no packet encryption.
  auto reply = Pattern(2500, 1);
  dev->On(devsim::cmd::kGetConfig, [&](const devsim::Request&, devsim::DeviceState&) {
    return devsim::Reply::WithPayload(reply);
  });
  auto r = proto::command::exchange::GetAsyncCmdHandler().HandleData(
      conn, SimplePacket::New(502, 0, cmd::VL2_CMD_GET_CONFIG, 0, 0, Payload(Pattern(1500, 9))), 2000);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Data, reply);
  EXPECT_FALSE(r->Packets.front().Header.IsEncrypted());
}

// Exchanges started from many threads at once on one link, plain and TLS:
// every request reaches the device whole (its fragments in a row under one
// number), none is lost, and every caller gets the answer to its own request
// (the device echoes the payload back, split into fragments as well).
TEST_F(LinkWithDevsim, ConcurrentExchangesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  struct Case {
    std::uint32_t id;
    devsim::Transport transport;
  };
  for (auto c : {Case{508, devsim::Transport::kPlain}, Case{509, devsim::Transport::kTLS}}) {
    const bool tls = c.transport == devsim::Transport::kTLS;
    SCOPED_TRACE(tls ? "TLS" : "plain");
    std::uint16_t port = 0;
    auto dev = Listening(c.id, c.transport, &port, 512);
    dev->On(devsim::cmd::kGetConfig, [](const devsim::Request& r, devsim::DeviceState&) {
      return devsim::Reply::WithPayload(r.payload);
    });
    auto addr = fmt::format("127.0.0.1:{}", port);
    auto info = tls ? Dialer().ConnectSSL(addr) : Dialer().Connect(addr);
    ASSERT_TRUE(info) << info.error().Text();
    auto conn = *Table().GetConn(c.id);

    // Each request's payload says who sent it: thread, count, then a pattern.
    auto payloadOf = [](int thread, int i) {
      Bytes b = Pattern(1200 + static_cast<std::size_t>(i % 7) * 100, static_cast<std::uint8_t>(thread * 31 + i));
      b[0] = static_cast<std::uint8_t>(thread);
      b[1] = static_cast<std::uint8_t>(i);
      return b;
    };
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto sent = payloadOf(t, i);
          auto r = proto::command::exchange::GetAsyncCmdHandler().HandleData(
              conn, SimplePacket::New(c.id, 0, cmd::VL2_CMD_GET_CONFIG, 0, 0, Payload(sent)), 5000);
          ASSERT_TRUE(r) << r.error().Text();
          ASSERT_EQ(r->Data, sent);
          ++answered;
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(answered, kThreads * kPerThread);

    auto got = dev->Requests(devsim::cmd::kGetConfig);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::set<std::uint16_t> numbers;
    std::vector<int> nextOf(kThreads, 0);
    for (const auto& req : got) {
      numbers.insert(req.header.SequenceNO);
      ASSERT_GE(req.payload.size(), 2u);
      int t = req.payload[0];
      ASSERT_LT(t, kThreads);
      // One caller's requests reach the device in the order it made them.
      EXPECT_EQ(req.payload[1], nextOf[t]);
      EXPECT_EQ(req.payload, payloadOf(t, nextOf[t]));
      ++nextOf[t];
      ASSERT_GT(req.fragments.size(), 1u);
      for (std::size_t i = 0; i < req.fragments.size(); ++i) {
        EXPECT_EQ(req.fragments[i].SequenceNO, req.header.SequenceNO);
        EXPECT_EQ(req.fragments[i].Index, i);
      }
    }
    EXPECT_EQ(numbers.size(), got.size());
    Table().DeleteByID(c.id);
  }
}

// The root CA goes to a plain device as the CA file's bytes with method
// mask 16; a refusal reads "Cannot set root CA: ...". Deleting over plain TCP
// sends nothing.
TEST_F(LinkWithDevsim, SetRootCAOverPlain) {
  std::uint16_t port = 0;
  auto dev = Listening(503, devsim::Transport::kPlain, &port);
  ASSERT_TRUE(Dialer().Connect(fmt::format("127.0.0.1:{}", port)));
  auto conn = *Table().GetConn(503);
  auto ca = proto::crypto::cert::GetRootCA();
  ASSERT_FALSE(ca->empty());
  auto& h = proto::command::conn::GetConnHandler();
  dev->On(devsim::cmd::kSetRootCA, [](const devsim::Request&, devsim::DeviceState&) { return devsim::Reply{}; });
  EXPECT_TRUE(h.SetRootCA(conn, 503, ca));
  auto req = dev->WaitForCommand(devsim::cmd::kSetRootCA);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->payload, *ca);
  EXPECT_EQ(req->header.Param1, 16u);

  dev->SetFault(devsim::cmd::kSetRootCA, {.code = 0x109, .times = 1});
  auto bad = h.SetRootCA(conn, 503, ca);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with(
      "Cannot set root CA: Packet error: 265: Async packet error: Packet error: VL_ERR_SSL_INVALID_CERT {"))
      << bad.error().Text();
  EXPECT_TRUE(h.DelRootCA(conn, 503));
  EXPECT_TRUE(dev->Requests(devsim::cmd::kDelRootCA).empty());
}

// Keep-alives both ways: the device's own are answered under their number;
// the gateway probes after keep_alive ms of silence, keeps an answering
// device and drops a silent one.
TEST_F(LinkWithDevsim, KeepAlivesAndLinkDrop) {
  auto& t = proto::settings::GetTimeoutConfig();
  t.KeepAliveTimeout = 100;
  t.CmdTimeout = 200;
  devsim::Options o;
  o.id = 504;
  o.keepAliveInterval = 40ms;
  devsim::Device dev(o);
  auto port = dev.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  ASSERT_TRUE(Dialer().Connect(fmt::format("127.0.0.1:{}", *port)));
  EXPECT_EQ(NextEvent(), (ConnectionEvent{504, ConnectionEventType::TCP_CONNECTED}));
  // The gateway answers the device's keep-alives.
  ASSERT_TRUE(dev.WaitForCount(
      [](const devsim::Request& r) { return r.Command() == devsim::cmd::kKeepAlive && r.header.IsResponse(); }, 3));
  auto resp = dev.WaitFor(
      [](const devsim::Request& r) { return r.Command() == devsim::cmd::kKeepAlive && r.header.IsResponse(); });
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->header.Flag & ~devsim::kFlagEncrypted, devsim::kFlagResponse);
  EXPECT_EQ(resp->header.DeviceID, 504u);

  // Now the device only answers: the gateway's probes keep the link up.
  devsim::Options quiet = o;
  quiet.id = 505;
  quiet.keepAliveInterval = 0ms;
  devsim::Device dev2(quiet);
  auto port2 = dev2.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port2);
  ASSERT_TRUE(Dialer().Connect(fmt::format("127.0.0.1:{}", *port2)));
  EXPECT_EQ(NextEvent(), (ConnectionEvent{505, ConnectionEventType::TCP_CONNECTED}));
  ASSERT_TRUE(dev2.WaitForCount(
      [](const devsim::Request& r) { return r.Command() == devsim::cmd::kKeepAlive && !r.header.IsResponse(); }, 3));
  auto end = std::chrono::steady_clock::now() + 5s;
  while (dev2.GetStats().keepAlivesAnswered < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(dev2.GetStats().keepAlivesAnswered, 3u);
  EXPECT_TRUE(Table().GetConn(505));

  // Silence: the link is dropped and DISCONNECTED published.
  dev2.SetSilent(true);
  EXPECT_TRUE(dev2.WaitDisconnected());
  EXPECT_EQ(NextEvent(), (ConnectionEvent{505, ConnectionEventType::DISCONNECTED}));
  EXPECT_FALSE(Table().GetConn(505));
  EXPECT_TRUE(Table().GetConn(504));
}

struct EventSink : proto::handler::receive::EventReceiver {
  std::mutex mu;
  std::vector<SimplePacket> got;
  util::err::Status HandleNotifyEvent(const proto::socket::connection::ConnPtr&, const SimplePacket& p) override {
    std::lock_guard lock(mu);
    got.push_back(p);
    return util::err::Ok();
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST_F(LinkWithDevsim, DeviceEventsReachTheReceiver) {
  auto sink = std::make_shared<EventSink>();
  proto::handler::receive::SetEventReceiver(sink);
  std::uint16_t port = 0;
  auto dev = Listening(506, devsim::Transport::kPlain, &port);
  ASSERT_TRUE(Dialer().Connect(fmt::format("127.0.0.1:{}", port)));
  ASSERT_TRUE(dev->WaitHandshake());
  auto record = Pattern(48, 5);
  ASSERT_TRUE(dev->SendEvent(record, 365));
  ASSERT_TRUE(dev->SendEvent(record, 366, 1));  // with an ACK code it is still an event
  auto end = std::chrono::steady_clock::now() + 5s;
  while (sink->Size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  proto::handler::receive::SetEventReceiver(nullptr);
  ASSERT_EQ(sink->Size(), 2u);
  std::lock_guard lock(sink->mu);
  for (const auto& e : sink->got) {
    EXPECT_EQ(e.Header.Command, cmd::VL2_CMD_NOTIFY_EVENT);
    EXPECT_EQ(Bytes(e.Data().begin(), e.Data().end()), record);
  }
}

TEST_F(LinkWithDevsim, ConnectFailuresLeaveNothingBehind) {
  auto before = Table().GetNumOfConn();
  // Nobody listens.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto closedPort = probe.local_endpoint().port();
  probe.close();
  auto refused = Dialer().Connect(fmt::format("127.0.0.1:{}", closedPort));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("Cannot connect to the device: ")) << refused.error().Text();

  auto unresolved = Dialer().Connect("127.0.0.1");
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().Text().starts_with("Cannot resolve the device address: ")) << unresolved.error().Text();

  // A device that does not speak TLS on the dialled port.
  std::uint16_t port = 0;
  auto plain = Listening(507, devsim::Transport::kPlain, &port);
  auto notTLS = Dialer().ConnectSSL(fmt::format("127.0.0.1:{}", port));
  ASSERT_FALSE(notTLS);
  EXPECT_TRUE(notTLS.error().Text().starts_with("Cannot SSL handshake: ")) << notTLS.error().Text();

  // A peer that takes the connection but never answers the handshake: the
  // wait is bounded by the cmd time-out.
  proto::settings::GetTimeoutConfig().CmdTimeout = 300;
  asio::ip::tcp::acceptor mute(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto mutePort = mute.local_endpoint().port();
  auto noHandshake = Dialer().Connect(fmt::format("127.0.0.1:{}", mutePort));
  ASSERT_FALSE(noHandshake);
  EXPECT_EQ(noHandshake.error().Text(),
            "Cannot handshake the direct connection: Cannot handshake: Cannot receive the sync packet: Cannot "
            "receive packet: Cannot find the start code: i/o timeout");
  auto noTLS = Dialer().ConnectSSL(fmt::format("127.0.0.1:{}", mutePort));
  ASSERT_FALSE(noTLS);
  EXPECT_EQ(noTLS.error().Text(), "Cannot SSL handshake: i/o timeout");

  // The local address must belong to the host; device_server.ip binds it.
  proto::settings::GetServerConfig().IP = "192.0.2.1";
  auto badLocal = Dialer().Connect(fmt::format("127.0.0.1:{}", port));
  ASSERT_FALSE(badLocal);
  EXPECT_TRUE(badLocal.error().Text().starts_with("Cannot connect to the device: ")) << badLocal.error().Text();
  proto::settings::GetServerConfig().IP = "127.0.0.1";
  auto good = Dialer().Connect(fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(good) << good.error().Text();
  Table().DeleteByID(good->ID);

  EXPECT_EQ(Table().GetNumOfConn(), before);
}

}  // namespace
}  // namespace relvane
