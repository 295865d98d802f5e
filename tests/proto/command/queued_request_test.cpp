// Requests whose call ends while they wait in a device link's write queue,
// behind a request the device is slow to take: they are dropped unwritten,
// whichever way the call ended and whoever saw the end first (the call's
// waiter, or the link's writer as their turn came). A request whose first
// byte was written goes out whole, also when its own call ends on the way,
// and the requests after the dropped ones are written and answered under
// their own numbers. Over real loopback links, plain and TLS, whose socket
// buffers are held small: a device that does not read stalls the link's
// writer within a few KiB.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <optional>
#include <utility>
#include <thread>
#include <vector>

#include "proto/command/exchange/exchange.h"
#include "proto/command/lock/record_lock.h"
#include "proto/command/multi/multi.h"
#include "proto/packet/cmd/cmd.h"
#include "tests/proto/socket/link_peer.h"
#include "tests/support/log_capture.h"
#include "util/limits/request_bytes.h"
#include "util/thread/call.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::command::exchange::GetAsyncCmdHandler;
using proto::command::exchange::PendingReply;
using proto::packet::Payload;
namespace cmd = proto::packet::cmd;
namespace multi = proto::command::multi;
namespace thr = util::thread;

// The socket buffers of the links, and the request ahead: far larger than
// both, so it cannot be written before the device reads.
constexpr int kSmallBuffers = 16 * 1024;
constexpr std::size_t kAheadBytes = 1 << 20;
constexpr std::uint32_t kFragment = 4096;
// What a TLS link holds of a request it is writing: the records of one piece
// of 16 KiB, with their framing.
constexpr std::size_t kTLSPieceHeld = 16 * 1024 + 1024;

SimplePacket Request(std::uint32_t device, cmd::Command c, std::uint32_t param1, Bytes payload = {}) {
  return SimplePacket::New(device, 0, c, param1, 0, Payload(std::move(payload)));
}

Bytes Image(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  return b;
}

Bytes DataOf(const SimplePacket& p) {
  auto d = p.Data();
  return Bytes(d.begin(), d.end());
}

thr::CallClock::time_point In(std::chrono::milliseconds d) { return thr::CallClock::now() + d; }

struct Outcome {
  util::err::Result<SimplePacket> reply;
  bool wentOut = false;
};

// A call on a thread of its own, as an RPC runs: its scope, its request
// begun (queued on the link by the time this returns, so calls queue in the
// order they are started), then its wait for the reply.
std::future<Outcome> StartCall(const ConnPtr& conn, SimplePacket request, thr::CallClock::time_point deadline,
                               std::function<bool()> cancelled = {}, thr::CallShare share = {}) {
  auto queued = std::make_shared<std::promise<void>>();
  auto isQueued = queued->get_future();
  auto call = std::async(std::launch::async, [conn, request = std::move(request), deadline,
                                              cancelled = std::move(cancelled), share = std::move(share),
                                              queued]() mutable {
    thr::CallScope scope(deadline, std::move(cancelled), {}, std::move(share));
    auto pending = GetAsyncCmdHandler().Begin(conn, request, 10000);
    queued->set_value();
    Outcome out{pending.Wait()};
    out.wentOut = pending.WentOut();
    return out;
  });
  isQueued.wait();
  return call;
}

util::err::Code CodeOf(const util::err::Result<SimplePacket>& r) {
  return r ? util::err::Code::kFailure : r.error().GetCode();
}

Link MakeLink(bool tls, std::uint32_t id) {
  return tls ? TLSLink(id, kFragment, true, kSmallBuffers) : PlainLink(id, kFragment, true, kSmallBuffers);
}

void Unlink(Link& link) {
  if (link.conn) proto::socket::connection::GetConnectionHandler().Delete(link.conn);
  if (link.peer) link.peer->Stop();
}

TEST(QueuedRequest, DroppedUnwrittenWhenItsCallEndsBeforeItsTurn) {
  LogCapture log;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const std::uint32_t id = tls ? 5302 : 5301;
    Link link = MakeLink(tls, id);
    ASSERT_TRUE(link.conn);
    // Ahead: a large request whose own call ends while it is being written.
    const Bytes image = Image(kAheadBytes);
    auto ahead = StartCall(link.conn, Request(id, cmd::VL2_CMD_UPDATE_FIRMWARE, 0, image), In(300ms));
    // Behind it, calls that end before their turn: by a deadline, by a
    // cancel (both seen by their waiters, who withdraw them), and one whose
    // caller leaves without waiting (seen by the link's writer).
    auto byDeadline = StartCall(link.conn, Request(id, cmd::VL2_CMD_SET_TIME, 1), In(200ms));
    std::atomic<bool> cancel{false};
    auto byCancel = StartCall(link.conn, Request(id, cmd::VL2_CMD_SET_TIME, 2), thr::CallClock::time_point::max(),
                              [&cancel] { return cancel.load(); });
    std::optional<PendingReply> unwaited;
    {
      thr::CallScope left(thr::CallClock::time_point::max(), [] { return false; });
      unwaited.emplace(GetAsyncCmdHandler().Begin(link.conn, Request(id, cmd::VL2_CMD_SET_TIME, 3), 10000));
    }
    // Behind those: a request the gateway sends for itself (no call), and
    // a call still wanted.
    auto own = GetAsyncCmdHandler().Begin(link.conn, Request(id, cmd::VL2_CMD_GET_TIME, 4), 10000);
    auto wanted = StartCall(link.conn, Request(id, cmd::VL2_CMD_GET_TIME, 5), In(30s));
    std::this_thread::sleep_for(100ms);
    cancel = true;

    // The ended calls answer as they ended, before the device reads on.
    auto deadlined = byDeadline.get();
    EXPECT_EQ(CodeOf(deadlined.reply), util::err::Code::kDeadlineExceeded);
    EXPECT_FALSE(deadlined.wentOut);
    auto cancelled = byCancel.get();
    EXPECT_EQ(CodeOf(cancelled.reply), util::err::Code::kCancelled);
    EXPECT_FALSE(cancelled.wentOut);
    auto begun = ahead.get();
    EXPECT_EQ(CodeOf(begun.reply), util::err::Code::kDeadlineExceeded);
    EXPECT_TRUE(begun.wentOut) << "its first byte was written before its call ended";

    // The device reads again: the request ahead, whole; then the gateway's
    // own request and the wanted call's, answered under their numbers.
    auto first = link.peer->ReadRequest(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Header.Command, cmd::VL2_CMD_UPDATE_FIRMWARE);
    EXPECT_EQ(DataOf(*first) == image, true) << "the request ahead arrived cut or changed";
    // Its call has ended: the reply is dropped as a late one.
    ASSERT_TRUE(link.peer->Send(Peer::Reply(first->Header, 0), !tls));
    std::vector<std::uint16_t> seqs{first->Header.SequenceNO};
    for (const std::uint32_t param : {4u, 5u}) {
      auto next = link.peer->ReadRequest(5s);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->Header.Param1, param) << "a request of an ended call was written";
      seqs.push_back(next->Header.SequenceNO);
      auto reply = Peer::Reply(next->Header, 0);
      reply.Header.Param1 = 100 + param;
      ASSERT_TRUE(link.peer->Send(reply, !tls));
    }
    auto ownReply = own.Wait();
    ASSERT_TRUE(ownReply) << ownReply.error().Text();
    EXPECT_EQ(ownReply->Header.Param1, 104u);
    auto answered = wanted.get();
    ASSERT_TRUE(answered.reply) << answered.reply.error().Text();
    EXPECT_EQ(answered.reply->Header.Param1, 105u);
    EXPECT_TRUE(answered.wentOut);
    EXPECT_FALSE(link.peer->ReadRequest(300ms)) << "a request of an ended call was written late";

    // The writer dropped the unwaited one: its exchange ends with its call.
    auto late = unwaited->Wait();
    EXPECT_EQ(CodeOf(late), util::err::Code::kCancelled);
    EXPECT_FALSE(unwaited->WentOut());
    // The dropped requests' numbers stayed given out (no keep-alive comes
    // within this test: the device's silence is far from its time-out).
    EXPECT_EQ(static_cast<std::uint16_t>(seqs[1] - seqs[0]), 4u);
    EXPECT_EQ(static_cast<std::uint16_t>(seqs[2] - seqs[1]), 1u);
    Unlink(link);
  }
  // Nothing failed: no error for the dropped requests, no reply taken for a
  // stranger's.
  EXPECT_FALSE(log.Contains("Cannot send")) << log.Text();
  EXPECT_FALSE(log.Contains("Packet is not in the command queue")) << log.Text();
}

// What an ended call leaves on a link, counted. A request still waiting in
// the link's queue leaves it at its call's end: when its waiter sees the end
// (a deadline, a cancel) or, with nobody waiting, when its caller leaves; its
// bytes are freed and its call's share of the request budget goes back then,
// not when the writer would have come to it. The request being written when
// its own call ended goes out whole, and keeps its call's share until it
// has: meanwhile the budget holds it and the live call's, nothing else.
TEST(QueuedRequest, LeavesTheQueueAtItsCallsEndAndHoldsItsShareUntilWritten) {
  LogCapture log;
  constexpr std::size_t kBehindBytes = 256 << 10;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const std::uint32_t id = tls ? 5312 : 5311;
    Link link = MakeLink(tls, id);
    ASSERT_TRUE(link.conn);
    const auto& conn = *link.conn;
    util::limits::RequestBytes budget(64 << 20);
    const auto cost = &util::limits::RequestCost;
    const auto share = [&budget](std::size_t bytes) {
      auto held = budget.TryTake(util::limits::RequestCost(bytes));
      EXPECT_TRUE(held);
      return util::limits::RequestBytes::Shared(std::move(*held));
    };
    // A queued request holds no wire bytes of its own: the link makes them
    // as it writes. What it holds is counted in requests.
    const auto held = [&conn] { return conn.QueuedRequests(); };
    const Bytes image = Image(kAheadBytes);
    auto ahead = StartCall(link.conn, Request(id, cmd::VL2_CMD_UPDATE_FIRMWARE, 0, image), In(700ms), {},
                           share(kAheadBytes));
    auto byDeadline = StartCall(link.conn, Request(id, cmd::VL2_CMD_SET_TIME, 1, Image(kBehindBytes)), In(200ms), {},
                                share(kBehindBytes));
    std::atomic<bool> cancel{false};
    auto byCancel = StartCall(link.conn, Request(id, cmd::VL2_CMD_SET_TIME, 2, Image(kBehindBytes)),
                              thr::CallClock::time_point::max(), [&cancel] { return cancel.load(); },
                              share(kBehindBytes));
    auto wanted = StartCall(link.conn, Request(id, cmd::VL2_CMD_SET_TIME, 5, Image(kBehindBytes)), In(30s), {},
                            share(kBehindBytes));
    EXPECT_EQ(held(), 4u);
    EXPECT_EQ(budget.Held(), cost(kAheadBytes) + 3 * cost(kBehindBytes));

    // A caller that leaves without waiting takes its request along.
    std::optional<PendingReply> unwaited;
    {
      thr::CallScope left(thr::CallClock::time_point::max(), [] { return false; }, {}, share(kBehindBytes));
      unwaited.emplace(GetAsyncCmdHandler().Begin(link.conn, Request(id, cmd::VL2_CMD_SET_TIME, 3, Image(kBehindBytes)), 10000));
      EXPECT_EQ(held(), 5u);
    }
    EXPECT_EQ(held(), 4u) << "the request of a caller that left stayed queued";
    EXPECT_EQ(budget.Held(), cost(kAheadBytes) + 3 * cost(kBehindBytes));

    // Each ended call's request has left the link by the time its call
    // answers, and its share with it.
    EXPECT_EQ(CodeOf(byDeadline.get().reply), util::err::Code::kDeadlineExceeded);
    EXPECT_EQ(held(), 3u);
    EXPECT_EQ(budget.Held(), cost(kAheadBytes) + 2 * cost(kBehindBytes));
    cancel = true;
    EXPECT_EQ(CodeOf(byCancel.get().reply), util::err::Code::kCancelled);
    EXPECT_EQ(held(), 2u);
    EXPECT_EQ(budget.Held(), cost(kAheadBytes) + cost(kBehindBytes));

    // The request ahead had begun: its call ends, the request stays, whole,
    // and so does its share.
    auto begun = ahead.get();
    EXPECT_EQ(CodeOf(begun.reply), util::err::Code::kDeadlineExceeded);
    EXPECT_TRUE(begun.wentOut);
    EXPECT_EQ(held(), 2u);
    EXPECT_EQ(budget.Held(), cost(kAheadBytes) + cost(kBehindBytes))
        << "the request being written gave its call's share back before it was written";
    // Of its wire bytes the link holds at most the piece it is writing.
    EXPECT_LE(conn.HeldRequestBytes(), tls ? kTLSPieceHeld : 0u);

    // The device reads again: the request ahead, whole, then the live call's.
    auto first = link.peer->ReadRequest(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Header.Command, cmd::VL2_CMD_UPDATE_FIRMWARE);
    EXPECT_TRUE(DataOf(*first) == image) << "the request ahead arrived cut or changed";
    auto next = link.peer->ReadRequest(5s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Header.Param1, 5u) << "a request of an ended call was written";
    EXPECT_EQ(static_cast<std::uint16_t>(next->Header.SequenceNO - first->Header.SequenceNO), 3u)
        << "the requests taken out kept their numbers given out";
    ASSERT_TRUE(link.peer->Send(Peer::Reply(next->Header, 0), !tls));
    auto answered = wanted.get();
    EXPECT_TRUE(answered.reply) << answered.reply.error().Text();
    EXPECT_FALSE(link.peer->ReadRequest(300ms)) << "a request of an ended call was written late";
    EXPECT_EQ(CodeOf(unwaited->Wait()), util::err::Code::kCancelled);
    EXPECT_FALSE(unwaited->WentOut());
    EXPECT_TRUE(Eventually([&] { return held() == 0 && conn.HeldRequestBytes() == 0 && budget.Held() == 0; }))
        << held() << " requests on the link, " << budget.Held() << " in the budget";
    Unlink(link);
  }
  EXPECT_FALSE(log.Contains("Cannot send")) << log.Text();
}

// A fan-out whose call ends while some of its devices' links are held up by
// a request ahead: a device whose request had begun (an idle link writes it
// at once) gets it whole; one whose request still waited never gets it, and
// the request has left that link's queue by the time the call answers. For
// the fan-out that waits for all devices at once and for the one under
// record locks and the one whose devices' commands run on lanes, ended by
// its deadline and by a cancel.
TEST(QueuedRequest, AFanOutEndedMidWayReachesOnlyTheDevicesWhoseRequestHadBegun) {
  struct Case {
    const char* name;
    bool locked;
    bool cancel;
    // Each device's command a sequence on a lane of the call.
    bool lanes = false;
  };
  const Case cases[] = {
      {"all at once, deadline", false, false},
      {"all at once, cancel", false, true},
      {"under record locks, deadline", true, false},
      {"under record locks, cancel", true, true},
      {"on lanes, deadline", false, false, true},
      {"on lanes, cancel", false, true, true},
  };
  constexpr std::uint32_t kDevices = 6;
  std::uint32_t base = 5400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base += 10;
    std::vector<Link> links;
    multi::ConnMap conns;
    for (std::uint32_t i = 0; i < kDevices; ++i) {
      links.push_back(MakeLink(false, base + i));
      ASSERT_TRUE(links.back().conn);
      conns[base + i] = links.back().conn;
    }
    // The even devices' links are held up by a request of the gateway's
    // own; the odd ones are idle.
    const Bytes image = Image(kAheadBytes);
    std::vector<PendingReply> ahead;
    for (std::uint32_t i = 0; i < kDevices; i += 2) {
      ahead.push_back(
          GetAsyncCmdHandler().Begin(links[i].conn, Request(base + i, cmd::VL2_CMD_UPDATE_FIRMWARE, 0, image), 10000));
    }
    // The fan-out's request is large enough to count against a budget.
    util::limits::RequestBytes budget(64 << 20);
    auto held = budget.TryTake(util::limits::RequestCost(kAheadBytes));
    ASSERT_TRUE(held);
    auto share = util::limits::RequestBytes::Shared(std::move(*held));
    std::atomic<bool> cancel{false};
    auto fanOut = std::async(std::launch::async, [&] {
      thr::CallScope scope(c.cancel ? thr::CallClock::time_point::max() : In(300ms), [&cancel] { return cancel.load(); },
                           {}, std::move(share));
      std::optional<multi::LockEach> writes;
      if (c.locked) {
        writes.emplace(proto::command::lock::GetRecordLocks(),
                       std::initializer_list<proto::command::lock::RecordKind>{proto::command::lock::RecordKind::kSystem});
      }
      if (c.lanes) {
        return multi::FanOut(conns, multi::Sequence([](const ConnPtr& conn, std::uint32_t device) {
                               return GetAsyncCmdHandler().Run(conn, Request(device, cmd::VL2_CMD_SET_TIME, 77), 10000);
                             }));
      }
      return multi::FanOut(conns, multi::Exchange(GetAsyncCmdHandler(), 10000, [](std::uint32_t device) {
                             return Request(device, cmd::VL2_CMD_SET_TIME, 77);
                           }));
    });
    if (c.cancel) {
      std::this_thread::sleep_for(300ms);
      cancel = true;
    }
    const auto errs = fanOut.get();
    ASSERT_EQ(errs.size(), kDevices);
    for (const auto& e : errs) {
      EXPECT_EQ(e.Error.GetCode(), c.cancel ? util::err::Code::kCancelled : util::err::Code::kDeadlineExceeded)
          << e.DeviceID << ": " << e.Error.Text();
    }
    // Its requests not begun have left every held-up link by its end: each
    // holds the gateway's own request ahead alone. The others were written,
    // so nothing of the call is left to count.
    for (std::uint32_t i = 0; i < kDevices; ++i) {
      EXPECT_EQ(links[i].conn->QueuedRequests(), i % 2 == 0 ? 1u : 0u) << base + i;
    }
    EXPECT_EQ(budget.Held(), 0u);
    // The devices read now.
    for (std::uint32_t i = 0; i < kDevices; ++i) {
      SCOPED_TRACE(base + i);
      auto& peer = *links[i].peer;
      if (i % 2 == 0) {
        auto first = peer.ReadRequest(5s);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->Header.Command, cmd::VL2_CMD_UPDATE_FIRMWARE);
        EXPECT_EQ(DataOf(*first).size(), kAheadBytes);
        EXPECT_FALSE(peer.ReadRequest(300ms)) << "the ended fan-out's request was written after its end";
      } else {
        auto got = peer.ReadRequest(5s);
        ASSERT_TRUE(got) << "the request had begun: it goes out";
        EXPECT_EQ(got->Header.Command, cmd::VL2_CMD_SET_TIME);
        EXPECT_EQ(got->Header.Param1, 77u);
      }
    }
    ahead.clear();
    for (auto& l : links) Unlink(l);
  }
}

// A fan-out of one large payload, ended midway. Its devices share the one
// payload: the links whose request still waited behind a request ahead let
// go of it at the call's end, those whose request had begun keep it until
// written, and it is freed once the last of them has been; the call's share
// of the budget goes with it. Plain and TLS links side by side.
TEST(QueuedRequest, AFanOutEndedMidWayFreesItsPayloadOnceNoBegunRequestNeedsIt) {
  constexpr std::uint32_t kDevices = 8;
  constexpr std::uint32_t kBase = 5500;
  constexpr std::size_t kPayload = 2 << 20;
  std::vector<Link> links;
  multi::ConnMap conns;
  for (std::uint32_t i = 0; i < kDevices; ++i) {
    links.push_back(MakeLink((i / 2) % 2 == 1, kBase + i));
    ASSERT_TRUE(links.back().conn);
    conns[kBase + i] = links.back().conn;
  }
  // The even devices' links are held up by a request of the gateway's own.
  const Bytes ahead = Image(kAheadBytes);
  std::vector<PendingReply> aheads;
  for (std::uint32_t i = 0; i < kDevices; i += 2) {
    aheads.push_back(
        GetAsyncCmdHandler().Begin(links[i].conn, Request(kBase + i, cmd::VL2_CMD_UPDATE_FIRMWARE, 0, ahead), 10000));
  }
  util::limits::RequestBytes budget(64 << 20);
  auto hold = budget.TryTake(util::limits::RequestCost(kPayload));
  ASSERT_TRUE(hold);
  auto share = util::limits::RequestBytes::Shared(std::move(*hold));
  auto bytes = std::make_shared<const Bytes>(Image(kPayload));
  std::weak_ptr<const Bytes> payload = bytes;
  std::atomic<bool> cancel{false};
  auto fanOut = std::async(std::launch::async, [&, bytes = std::move(bytes), share = std::move(share)]() mutable {
    thr::CallScope scope(thr::CallClock::time_point::max(), [&cancel] { return cancel.load(); }, {},
                         std::move(share));
    auto request = SimplePacket::New(0, 0, cmd::VL2_CMD_UPDATE_FIRMWARE, 9, 0, Payload(std::move(bytes)));
    return multi::FanOut(conns, multi::SharedExchange(GetAsyncCmdHandler(), 10000, std::move(request)));
  });
  // Every device has its request: queued behind the one ahead, or begun.
  ASSERT_TRUE(Eventually([&] {
    for (std::uint32_t i = 0; i < kDevices; ++i) {
      if (links[i].conn->QueuedRequests() != (i % 2 == 0 ? 2u : 1u)) return false;
    }
    return true;
  }));
  cancel = true;
  const auto errs = fanOut.get();
  ASSERT_EQ(errs.size(), kDevices);
  for (const auto& e : errs) EXPECT_EQ(e.Error.GetCode(), util::err::Code::kCancelled) << e.Error.Text();
  // The call has ended: the held-up links keep the request ahead alone, the
  // others the begun request, and those alone hold the payload, once each.
  for (std::uint32_t i = 0; i < kDevices; ++i) EXPECT_EQ(links[i].conn->QueuedRequests(), 1u) << kBase + i;
  EXPECT_EQ(payload.use_count(), static_cast<long>(kDevices / 2));
  EXPECT_EQ(budget.Held(), util::limits::RequestCost(kPayload));

  for (std::uint32_t i = 0; i < kDevices; ++i) {
    SCOPED_TRACE(kBase + i);
    auto got = links[i].peer->ReadRequest(10s);
    ASSERT_TRUE(got);
    if (i % 2 == 0) {
      EXPECT_EQ(got->Header.Param1, 0u);
      EXPECT_FALSE(links[i].peer->ReadRequest(300ms)) << "the ended fan-out's request was written after its end";
    } else {
      EXPECT_EQ(got->Header.Param1, 9u);
      EXPECT_TRUE(DataOf(*got) == Image(kPayload)) << "the payload arrived cut or changed";
    }
  }
  EXPECT_TRUE(Eventually([&] { return payload.expired() && budget.Held() == 0; }))
      << payload.use_count() << " holders of the payload, " << budget.Held() << " in the budget";
  aheads.clear();
  for (auto& l : links) Unlink(l);
}

}  // namespace
}  // namespace relvane::test
