// The receive loop and its keep-alive watchdog on real loopback links.

#include "tests/proto/socket/link_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/socket.h>

#include "proto/command/exchange/exchange.h"
#include "proto/handler/receive/receive.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/socket/limits.h"
#include "proto/socket/queue/queue.h"
#include "tests/support/log_capture.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::handler::receive::EventReceiver;
using proto::handler::receive::ServerMatchReceiver;
using proto::packet::Payload;
using proto::socket::connection::ConnectionEvent;
using proto::socket::connection::ConnectionEventQueue;
using proto::socket::connection::ConnectionEventType;
namespace cmd = proto::packet::cmd;

auto& Table() { return proto::socket::connection::GetConnectionHandler(); }

std::uint32_t Now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

struct Collector : EventReceiver, ServerMatchReceiver {
  std::mutex mu;
  std::vector<SimplePacket> events, requests;
  util::err::Status HandleNotifyEvent(const ConnPtr&, const SimplePacket& p) override {
    std::lock_guard lock(mu);
    events.push_back(p);
    return util::err::Ok();
  }
  util::err::Status HandleRequest(const ConnPtr&, const SimplePacket& p) override {
    std::lock_guard lock(mu);
    requests.push_back(p);
    return util::err::Ok();
  }
  std::size_t Events() {
    std::lock_guard lock(mu);
    return events.size();
  }
  std::size_t Requests() {
    std::lock_guard lock(mu);
    return requests.size();
  }
};

class ReceiveLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = proto::settings::GetTimeoutConfig();
    events_ = std::make_shared<ConnectionEventQueue>(64);
    Table().SetConnectionListener(events_);
  }
  void TearDown() override {
    Table().RemoveConnectionListener();
    // The link first, until it is gone: its I/O threads read the settings
    // put back below.
    CloseLink(link);
    if (savedLimits_) proto::socket::GetLinkLimits() = *savedLimits_;
    auto& t = proto::settings::GetTimeoutConfig();
    t.CmdTimeout = saved_.CmdTimeout;
    t.KeepAliveTimeout = saved_.KeepAliveTimeout;
    proto::handler::receive::SetEventReceiver(nullptr);
    proto::handler::receive::SetServerMatchReceiver(nullptr);
  }
  std::optional<ConnectionEvent> NextEvent() { return events_->PopFor(5s); }
  // Lowers the budget of a device's own packets for the test; put back
  // once its links are closed.
  void OwnPacketBudget(double rate, double burst) {
    if (!savedLimits_) savedLimits_ = proto::socket::GetLinkLimits();
    proto::socket::GetLinkLimits().OwnPacketRate = rate;
    proto::socket::GetLinkLimits().OwnPacketBurst = burst;
  }

  Link link;
  std::optional<proto::socket::LinkLimits> savedLimits_;
  proto::settings::TimeoutConfig saved_;
  std::shared_ptr<ConnectionEventQueue> events_;
};

// The device's keep-alive is answered under its number and id with the
// response flag and the gateway's time; it never reaches the command queue.
TEST_F(ReceiveLoop, AnswersTheDevicesKeepAlive) {
  link = PlainLink(6001);
  auto ka = SimplePacket::New(88, 0, cmd::VL2_CMD_KEEP_ALIVE, 0, 0);
  ka.Header.SequenceNO = 4711;
  auto before = Now();
  ASSERT_TRUE(link.peer->Send(ka, true));
  auto r = link.peer->ReadPacket();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header.Command, cmd::VL2_CMD_KEEP_ALIVE);
  EXPECT_EQ(r->Header.Flag, proto::packet::kFlagResponse | proto::packet::kFlagEncrypted);
  EXPECT_EQ(r->Header.SequenceNO, 4711);
  EXPECT_EQ(r->Header.DeviceID, 88u);
  EXPECT_GE(r->Header.Param1, before);
  EXPECT_LE(r->Header.Param1, Now());
  EXPECT_EQ(*Table().GetSeqNO(link.conn), 1u);  // the response still advanced the counter
}

// Keep-alive responses and acknowledgements are not replies: a request
// waiting under the same number gets only its real reply.
TEST_F(ReceiveLoop, KeepAliveResponsesAndAcksNeverReachAWaiter) {
  link = PlainLink(6002);
  auto pending = proto::command::exchange::GetAsyncCmdHandler().Begin(
      link.conn, SimplePacket::New(6002, 0, cmd::VL2_CMD_GET_CONFIG, 0, 0), 3000);
  auto req = link.peer->ReadPacket();
  ASSERT_TRUE(req);
  auto kaResp = Peer::Reply(req->Header, 0);
  kaResp.Header.Command = cmd::VL2_CMD_KEEP_ALIVE;
  ASSERT_TRUE(link.peer->Send(kaResp, true));
  ASSERT_TRUE(link.peer->Send(Peer::Reply(req->Header, 1), true));
  auto real = Peer::Reply(req->Header, 0, Bytes{1, 2});
  ASSERT_TRUE(link.peer->Send(real, true));
  auto r = pending.Wait();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Header.Command, cmd::VL2_CMD_GET_CONFIG);
  EXPECT_EQ(r->Header.Code, 0);
}

// Events (also with an ACK code) and server-matching requests reach their
// receivers off the I/O threads; other notifications and stray packets are
// dropped and the link goes on.
TEST_F(ReceiveLoop, UnsolicitedPacketsReachTheirReceivers) {
  auto c = std::make_shared<Collector>();
  proto::handler::receive::SetEventReceiver(c);
  proto::handler::receive::SetServerMatchReceiver(c);
  link = PlainLink(6003);
  auto ev = SimplePacket::New(6003, 1, cmd::VL2_CMD_NOTIFY_EVENT, 0, 365, Payload(Bytes(32, 0xE5)));
  auto verify = SimplePacket::New(6003, 0, cmd::VL2_CMD_SERVER_IDENTIFY, 3, 0, Payload(Bytes{9, 9}));
  verify.Header.SequenceNO = 321;
  auto input = SimplePacket::New(6003, 0, cmd::VL2_CMD_NOTIFY_INPUT, 0, 0);
  auto stray = SimplePacket::New(6003, 0, cmd::VL2_CMD_GET_CONFIG, 0, 0);
  stray.Header.SequenceNO = 999;
  for (const auto* p : {&ev, &verify, &input, &stray, &ev}) ASSERT_TRUE(link.peer->Send(*p, true));
  ASSERT_TRUE(Eventually([&] { return c->Events() == 2 && c->Requests() == 1; }));
  {
    std::lock_guard lock(c->mu);
    EXPECT_EQ(c->events[0].Header.Param2, 365u);
    EXPECT_EQ(Bytes(c->events[0].Data().begin(), c->events[0].Data().end()), Bytes(32, 0xE5));
    EXPECT_EQ(c->requests[0].Header.SequenceNO, 321);
    EXPECT_EQ(c->requests[0].Header.Param1, 3u);
  }
  link.peer->Serve([](Peer& p, const SimplePacket& req) {
    return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, 0), true)};
  });
  auto r = proto::command::exchange::GetAsyncCmdHandler().Handle(
      link.conn, SimplePacket::New(6003, 0, cmd::VL2_CMD_GET_CONFIG, 0, 0), 3000);
  EXPECT_TRUE(r) << r.error().Text();
}

// A silent device gets a keep-alive after keep_alive ms and is dropped when
// nothing comes within cmd ms after it; DISCONNECTED is published.
TEST_F(ReceiveLoop, WatchdogDropsASilentDevice) {
  auto& t = proto::settings::GetTimeoutConfig();
  t.KeepAliveTimeout = 100;
  t.CmdTimeout = 150;
  link = PlainLink(6004);
  auto before = Now();
  auto ka = link.peer->ReadPacket();
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->Header.Command, cmd::VL2_CMD_KEEP_ALIVE);
  EXPECT_FALSE(ka->Header.IsResponse());
  EXPECT_EQ(ka->Header.DeviceID, 6004u);
  EXPECT_GE(ka->Header.Param1, before);
  auto e = NextEvent();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (ConnectionEvent{6004, ConnectionEventType::DISCONNECTED}));
  EXPECT_TRUE(link.conn->IsClosed());
  EXPECT_FALSE(Table().GetConn(6004));
}

// Any packet after the keep-alive keeps the link up, cycle after cycle.
TEST_F(ReceiveLoop, AnsweringDeviceStaysConnected) {
  auto& t = proto::settings::GetTimeoutConfig();
  t.KeepAliveTimeout = 60;
  t.CmdTimeout = 200;
  link = PlainLink(6005);
  std::atomic<int> probes{0};
  link.peer->Serve([&](Peer& p, const SimplePacket& req) {
    if (req.Header.Command != cmd::VL2_CMD_KEEP_ALIVE) return std::vector<Bytes>{};
    ++probes;
    // Not the keep-alive response: any packet counts as a sign of life.
    auto ev = SimplePacket::New(6005, 0, cmd::VL2_CMD_NOTIFY_STATUS, 0, 0);
    return std::vector<Bytes>{p.Wire(ev, true)};
  });
  ASSERT_TRUE(Eventually([&] { return probes >= 4; }));
  EXPECT_FALSE(link.conn->IsClosed());
  EXPECT_TRUE(Table().GetConn(6005));
  EXPECT_FALSE(events_->TryPop());
}

// The device goes away: the loop ends, removes the link, publishes
// DISCONNECTED, and Run returns.
TEST_F(ReceiveLoop, EndOfStreamEndsTheLoop) {
  link = PlainLink(6006, 0, false);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    link.peer->Stop();
  });
  proto::handler::receive::GetAsyncPacketHandler().Run(link.conn, 6006);
  stopper.join();
  auto e = NextEvent();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (ConnectionEvent{6006, ConnectionEventType::DISCONNECTED}));
  EXPECT_EQ(Table().GetNumOfConn(), 0u);
}

// The same final reply twice while its request is still registered: the
// first is handed over, the second dropped as a duplicate.
TEST_F(ReceiveLoop, DuplicateFinalReplyIsDropped) {
  LogCapture log;
  link = PlainLink(6008);
  // Not waited for yet, so its entry stays while both copies arrive.
  auto pending = proto::command::exchange::GetAsyncCmdHandler().Begin(
      link.conn, SimplePacket::New(6008, 0, cmd::VL2_CMD_GET_CONFIG, 0, 0), 3000);
  auto req = link.peer->ReadPacket();
  ASSERT_TRUE(req);
  auto seq = req->Header.SequenceNO;
  ASSERT_TRUE(link.peer->Send(Peer::Reply(req->Header, 0, Bytes{1}), true));
  ASSERT_TRUE(link.peer->Send(Peer::Reply(req->Header, 0, Bytes{2}), true));
  EXPECT_TRUE(log.WaitFor(fmt::format("Duplicate Seq NO: {} {}", seq, seq)));
  auto r = pending.Wait();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Bytes(r->Data().begin(), r->Data().end()), Bytes{1});
}

// A reply is held to its limits whatever its packets carry: past the joined
// bytes, or past the packet count with empty fragments (also when nobody
// waits any more, and when its packets come interleaved with another
// reply's), the waiting exchange ends at once with the error and the link is
// dropped.
TEST_F(ReceiveLoop, ReplyLimits) {
  struct Case {
    const char* name;
    std::size_t payload;  // bytes per fragment
    bool interleaved;     // fragments alternate with those of a second reply
    bool single;          // the exchange takes one packet and leaves
    const char* error;
  };
  const Case cases[] = {
      {"joined bytes", 1000, false, false,
       "Cannot receive multiple async packets: Reply of 5040 bytes exceeds the limit of 4096 bytes"},
      {"empty fragments", 0, false, false,
       "Cannot receive multiple async packets: Reply of 101 fragments exceeds the limit of 100 fragments"},
      {"interleaved", 0, true, false,
       "Cannot receive multiple async packets: Reply of 101 fragments exceeds the limit of 100 fragments"},
      {"nobody waits", 0, false, true, nullptr},
  };
  auto& limits = proto::socket::GetLinkLimits();
  auto saved = limits;
  limits.MaxJoinedSize = 4096;
  limits.MaxReplyFragments = 100;
  std::uint32_t id = 6100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    link = PlainLink(++id);
    auto& exchanges = proto::command::exchange::GetAsyncCmdHandler();
    auto first = exchanges.Begin(link.conn, SimplePacket::New(id, 0, cmd::VL2_CMD_GET_CONFIG, 0, 0), 5000);
    auto req = link.peer->ReadPacket();
    ASSERT_TRUE(req);
    std::optional<proto::command::exchange::PendingReply> second;
    std::optional<SimplePacket> req2;
    if (c.interleaved) {
      second = exchanges.Begin(link.conn, SimplePacket::New(id, 0, cmd::VL2_CMD_GET_CONFIG, 0, 0), 5000);
      req2 = link.peer->ReadPacket();
      ASSERT_TRUE(req2);
    }
    if (c.single) {
      // The first packet is the reply; the rest are strays.
      ASSERT_TRUE(link.peer->Send(Peer::Reply(req->Header, 0, {}, true), true));
      auto r = first.Wait();
      EXPECT_TRUE(r) << r.error().Text();
    }
    // 150 fragments, then the last packet: more than any limit allows.
    Bytes wire;
    for (int i = c.single ? 1 : 0; i < 150; ++i) {
      auto w = link.peer->Wire(Peer::Reply(req->Header, 0, Bytes(c.payload, 1), true), true);
      wire.insert(wire.end(), w.begin(), w.end());
      if (req2) {
        auto w2 = link.peer->Wire(Peer::Reply(req2->Header, 0, {}, true), true);
        wire.insert(wire.end(), w2.begin(), w2.end());
      }
    }
    auto last = link.peer->Wire(Peer::Reply(req->Header, 0), true);
    wire.insert(wire.end(), last.begin(), last.end());
    // The gateway may close the link before it has read all of it, so the
    // write can fail part way; what counts is how the gateway answered.
    (void)link.peer->Write(wire);
    if (c.single) {
      EXPECT_TRUE(log.WaitFor("Reply of 101 fragments exceeds the limit of 100 fragments. Close the connection"));
    } else {
      auto r = first.WaitData();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
    auto e = NextEvent();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (ConnectionEvent{id, ConnectionEventType::DISCONNECTED}));
    EXPECT_TRUE(link.conn->IsClosed());
    second.reset();
    link.peer->Stop();
    link = {};
  }
  limits = saved;
}

// Counts how often text was logged.
std::size_t Occurrences(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

constexpr const char* kOverBudget = "Too many packets of the device's own";

// A device that floods keep-alive requests and reads the answers: past the
// burst its link is read at the budget's rate, so it gets no more answers
// than the budget allows (however fast the machine), keeps its link, is
// warned about once; a second link is served meanwhile. The device is read
// until it has gone past its burst, however long a loaded machine takes.
TEST_F(ReceiveLoop, OwnPacketFloodIsHeldToTheBudget) {
  // A rate far below what any machine reads, so the flood is past the budget
  // however slowly this one runs.
  constexpr double kRate = 50;
  constexpr double kBurst = 100;
  OwnPacketBudget(kRate, kBurst);
  LogCapture log;
  link = PlainLink(6201);
  Link good = PlainLink(6202);
  good.peer->Serve([](Peer& p, const SimplePacket& req) {
    return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, 0), true)};
  });

  Bytes batch;
  for (std::uint16_t i = 0; i < 100; ++i) {
    auto ka = SimplePacket::New(6201, 0, cmd::VL2_CMD_KEEP_ALIVE, 0, 0);
    ka.Header.SequenceNO = i;
    auto w = link.peer->Wire(ka, true);
    batch.insert(batch.end(), w.begin(), w.end());
  }
  const auto start = std::chrono::steady_clock::now();
  // Blocking writes, back to back; ended by shutting the socket down.
  std::thread flood([&, fd = link.peer->sock.native_handle()] {
    for (;;) {
      for (std::size_t off = 0; off < batch.size();) {
        auto n = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    }
  });
  std::atomic<int> served{0};
  std::thread calls([&] {
    for (int i = 0; i < 20; ++i) {
      auto r = proto::command::exchange::GetAsyncCmdHandler().Handle(
          good.conn, SimplePacket::New(6202, 0, cmd::VL2_CMD_GET_CONFIG, 0, 0), 30000);
      if (r) ++served;
    }
  });

  // Past the burst and warned, and then a while at the budget's rate.
  std::uint64_t answered = 0;
  bool readable = true;
  const auto wanted = static_cast<std::uint64_t>(kBurst + kRate);
  const auto deadline = start + 60s;
  while (std::chrono::steady_clock::now() < deadline &&
         (answered < wanted || Occurrences(log.Text(), kOverBudget) == 0)) {
    auto p = link.peer->ReadPacket(10000ms);
    if (!p) {
      readable = false;
      break;
    }
    if (p->Header.Command == cmd::VL2_CMD_KEEP_ALIVE && p->Header.IsResponse()) ++answered;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  calls.join();
  link.peer->Stop();
  flood.join();

  EXPECT_TRUE(readable) << "the flooding device lost its link or its answers";
  EXPECT_FALSE(link.conn->IsClosed());
  EXPECT_GE(answered, wanted);  // served past its burst, at the budget's rate
  EXPECT_LE(static_cast<double>(answered), kBurst + kRate * secs) << secs << " s";
  EXPECT_EQ(Occurrences(log.Text(), kOverBudget), 1u);
  EXPECT_EQ(served.load(), 20);
  good.peer->Stop();
  Table().Delete(good.conn);
}

// Only what the device starts counts: a reply of many more fragments than
// the burst, to the gateway's own request, passes without a pause; events
// past the burst are read later, none is lost.
TEST_F(ReceiveLoop, BudgetCountsOnlyTheDevicesOwnPackets) {
  // 300 events past the burst take 1.5 s at this rate: they are all read
  // long before, so the budget runs out however slowly this machine runs.
  OwnPacketBudget(200, 100);
  LogCapture log;
  auto c = std::make_shared<Collector>();
  proto::handler::receive::SetEventReceiver(c);
  link = PlainLink(6203);

  auto pending = proto::command::exchange::GetAsyncCmdHandler().Begin(
      link.conn, SimplePacket::New(6203, 0, cmd::VL2_CMD_GET_CONFIG, 0, 0), 5000);
  auto req = link.peer->ReadPacket();
  ASSERT_TRUE(req);
  Bytes reply;
  for (int i = 0; i < 1000; ++i) {
    auto w = link.peer->Wire(Peer::Reply(req->Header, 0, Bytes(16, 1), i < 999), true);
    reply.insert(reply.end(), w.begin(), w.end());
  }
  ASSERT_TRUE(link.peer->Write(reply));
  auto r = pending.WaitData();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Data.size(), 16000u);
  EXPECT_FALSE(log.Contains(kOverBudget));

  Bytes events;
  for (std::uint32_t i = 0; i < 400; ++i) {
    auto w = link.peer->Wire(SimplePacket::New(6203, 0, cmd::VL2_CMD_NOTIFY_EVENT, i, 0, Payload(Bytes(32, 7))), true);
    events.insert(events.end(), w.begin(), w.end());
  }
  ASSERT_TRUE(link.peer->Write(events));
  EXPECT_TRUE(Eventually([&] { return c->Events() == 400; }));
  EXPECT_TRUE(log.Contains(kOverBudget));
  EXPECT_FALSE(link.conn->IsClosed());
}
}  // namespace
}  // namespace relvane::test
