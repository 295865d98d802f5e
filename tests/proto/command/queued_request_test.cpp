// Requests whose call ends while they wait in a device link's write queue,
// behind a request the device is slow to take: they are dropped unwritten,
// whichever way the call ended and whoever saw the end first (the call's
// waiter, or the link's writer as their turn came). A request whose first
// byte was written goes out whole, also when its own call ends on the way,
// and the requests after the dropped ones are written and answered under
// their own numbers. Over real loopback links, plain and TLS, whose socket
// buffers are held small: a device that does not read stalls the link's
// writer within a few KiB.
//
// Every end a test means to come later is made by the test: a cancel it
// triggers once what it measures is in place, or a deadline that opens with
// the call, right before its request is queued, and that its waiter heeds
// only once the test lets it wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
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

// How a test's call ends, and when its waiter begins to wait.
struct Ends {
  // From the moment the call opens, right before its request is queued;
  // none when zero.
  std::chrono::milliseconds deadline{0};
  // The test's cancel.
  std::function<bool()> cancelled;
  // The call waits for its reply (and so heeds its end) only once this is
  // ready: until then nothing of the gateway's watches the call, so a
  // deadline that passes meanwhile leaves its request where it is while
  // the test counts the queue. Ready at once when not set.
  std::shared_future<void> waitFrom;
};

// A call on a thread of its own, as an RPC runs: its scope, its request
// begun (queued on the link by the time this returns, so calls queue in the
// order they are started), then its wait for the reply.
std::future<Outcome> StartCall(const ConnPtr& conn, SimplePacket request, Ends ends, thr::CallShare share = {}) {
  auto queued = std::make_shared<std::promise<void>>();
  auto isQueued = queued->get_future();
  auto call = std::async(std::launch::async, [conn, request = std::move(request), ends = std::move(ends),
                                              share = std::move(share), queued]() mutable {
    const auto deadline = ends.deadline.count() > 0 ? In(ends.deadline) : thr::CallClock::time_point::max();
    thr::CallScope scope(deadline, std::move(ends.cancelled), {}, std::move(share));
    auto pending = GetAsyncCmdHandler().Begin(conn, request, 10000);
    queued->set_value();
    if (ends.waitFrom.valid()) ends.waitFrom.wait();
    Outcome out{pending.Wait()};
    out.wentOut = pending.WentOut();
    return out;
  });
  isQueued.wait();
  return call;
}

Ends ByDeadline(std::chrono::milliseconds d, std::shared_future<void> waitFrom = {}) {
  return Ends{d, {}, std::move(waitFrom)};
}
Ends ByCancel(const std::atomic<bool>& cancel) {
  return Ends{{}, [&cancel] { return cancel.load(); }, {}};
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
    std::atomic<bool> cancelAhead{false};
    auto ahead = StartCall(link.conn, Request(id, cmd::VL2_CMD_UPDATE_FIRMWARE, 0, image), ByCancel(cancelAhead));
    ASSERT_TRUE(Eventually([&] { return WriteBegun(link); }));
    // Behind it, calls that end before their turn: by a deadline, by a
    // cancel (both seen by their waiters, who withdraw them), and one whose
    // caller leaves without waiting (seen by the link's writer).
    auto byDeadline = StartCall(link.conn, Request(id, cmd::VL2_CMD_SET_TIME, 1), ByDeadline(200ms));
    std::atomic<bool> cancel{false};
    auto byCancel = StartCall(link.conn, Request(id, cmd::VL2_CMD_SET_TIME, 2), ByCancel(cancel));
    std::optional<PendingReply> unwaited;
    {
      thr::CallScope left(thr::CallClock::time_point::max(), [] { return false; });
      unwaited.emplace(GetAsyncCmdHandler().Begin(link.conn, Request(id, cmd::VL2_CMD_SET_TIME, 3), 10000));
    }
    // Behind those: a request the gateway sends for itself (no call), and
    // a call still wanted.
    auto own = GetAsyncCmdHandler().Begin(link.conn, Request(id, cmd::VL2_CMD_GET_TIME, 4), 10000);
    auto wanted = StartCall(link.conn, Request(id, cmd::VL2_CMD_GET_TIME, 5), ByDeadline(30s));
    cancel = true;

    // The ended calls answer as they ended, before the device reads on.
    auto deadlined = byDeadline.get();
    EXPECT_EQ(CodeOf(deadlined.reply), util::err::Code::kDeadlineExceeded);
    EXPECT_FALSE(deadlined.wentOut);
    auto cancelled = byCancel.get();
    EXPECT_EQ(CodeOf(cancelled.reply), util::err::Code::kCancelled);
    EXPECT_FALSE(cancelled.wentOut);
    cancelAhead = true;
    auto begun = ahead.get();
    EXPECT_EQ(CodeOf(begun.reply), util::err::Code::kCancelled);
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
    std::atomic<bool> cancelAhead{false};
    auto ahead = StartCall(link.conn, Request(id, cmd::VL2_CMD_UPDATE_FIRMWARE, 0, image), ByCancel(cancelAhead),
                           share(kAheadBytes));
    ASSERT_TRUE(Eventually([&] { return WriteBegun(link); }));
    // The deadline call waits (and so withdraws its request) only once the
    // queue behind the request ahead has been counted.
    std::promise<void> counted;
    auto byDeadline = StartCall(link.conn, Request(id, cmd::VL2_CMD_SET_TIME, 1, Image(kBehindBytes)),
                                ByDeadline(200ms, counted.get_future().share()), share(kBehindBytes));
    // (Let go also when the test stops early, before its call is waited for.)
    std::optional<std::promise<void>*> toRelease(&counted);
    struct ReleaseAtExit {
      std::optional<std::promise<void>*>& p;
      ~ReleaseAtExit() {
        if (p) (*p)->set_value();
      }
    } releaseAtExit{toRelease};
    std::atomic<bool> cancel{false};
    auto byCancel = StartCall(link.conn, Request(id, cmd::VL2_CMD_SET_TIME, 2, Image(kBehindBytes)), ByCancel(cancel),
                              share(kBehindBytes));
    auto wanted = StartCall(link.conn, Request(id, cmd::VL2_CMD_SET_TIME, 5, Image(kBehindBytes)), ByDeadline(30s),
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
    counted.set_value();
    toRelease.reset();
    EXPECT_EQ(CodeOf(byDeadline.get().reply), util::err::Code::kDeadlineExceeded);
    EXPECT_EQ(held(), 3u);
    EXPECT_EQ(budget.Held(), cost(kAheadBytes) + 2 * cost(kBehindBytes));
    cancel = true;
    EXPECT_EQ(CodeOf(byCancel.get().reply), util::err::Code::kCancelled);
    EXPECT_EQ(held(), 2u);
    EXPECT_EQ(budget.Held(), cost(kAheadBytes) + cost(kBehindBytes));

    // The request ahead had begun: its call ends, the request stays, whole,
    // and so does its share.
    cancelAhead = true;
    auto begun = ahead.get();
    EXPECT_EQ(CodeOf(begun.reply), util::err::Code::kCancelled);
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
  std::uint32_t base = 5600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A deadline counts only when it fell after every request was in place
    // (queued behind the request ahead, or begun on an idle link): when the
    // machine was slower than that, the case runs again with twice the time.
    // The outcome is not looked at to decide: only what was in place when.
    auto deadline = 300ms;
    // The fan-out's request is large enough to count against a budget.
    util::limits::RequestBytes budget(64 << 20);
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 6) << "the fan-out's requests were never all in place within " << deadline.count() << " ms";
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
        ahead.push_back(GetAsyncCmdHandler().Begin(links[i].conn,
                                                   Request(base + i, cmd::VL2_CMD_UPDATE_FIRMWARE, 0, image), 10000));
      }
      for (std::uint32_t i = 0; i < kDevices; i += 2) ASSERT_TRUE(Eventually([&] { return WriteBegun(links[i]); }));
      auto held = budget.TryTake(util::limits::RequestCost(kAheadBytes));
      ASSERT_TRUE(held);
      auto share = util::limits::RequestBytes::Shared(std::move(*held));
      std::atomic<bool> cancel{false};
      const auto ends = c.cancel ? thr::CallClock::time_point::max() : In(deadline);
      auto fanOut = std::async(std::launch::async, [&] {
        thr::CallScope scope(ends, [&cancel] { return cancel.load(); }, {}, std::move(share));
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
      // Every device's request in place: behind the request ahead, or begun.
      const bool inPlace = Eventually(
          [&] {
            for (std::uint32_t i = 0; i < kDevices; ++i) {
              if (i % 2 == 0 ? links[i].conn->QueuedRequests() != 2u : !WriteBegun(links[i])) return false;
            }
            return true;
          },
          c.cancel ? 5000ms : deadline);
      const bool counts = c.cancel ? inPlace : inPlace && thr::CallClock::now() < ends;
      if (c.cancel) cancel = true;
      const auto errs = fanOut.get();
      if (!counts) {
        ASSERT_FALSE(c.cancel) << "the fan-out's requests were never all in place";
        ahead.clear();
        for (auto& l : links) Unlink(l);
        ASSERT_TRUE(Eventually([&] { return budget.Held() == 0; }));
        deadline *= 2;
        continue;
      }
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
      break;
    }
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
      if (i % 2 == 1 && !WriteBegun(links[i])) return false;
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

// A request that its link failed (the link closed while it waited) and whose
// call ended after is the link's failure, not the call's end: the failure
// its sender got says so, whatever became of its turn since. (Told by a
// look at the turn when the waiter came to it, a call ended in between, a
// caller leaving while its lane waited, was reported as cancelled.)
TEST(QueuedRequest, AFailedRequestIsTheLinksFailureThoughItsCallEndsAfter) {
  LogCapture log;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const std::uint32_t id = tls ? 5722 : 5721;
    Link link = MakeLink(tls, id);
    ASSERT_TRUE(link.conn);
    auto ahead = GetAsyncCmdHandler().Begin(link.conn, Request(id, cmd::VL2_CMD_UPDATE_FIRMWARE, 0, Image(kAheadBytes)),
                                            10000);
    ASSERT_TRUE(Eventually([&] { return WriteBegun(link); }));
    auto call = std::make_shared<thr::CallState>(thr::CallClock::now(), thr::CallClock::time_point::max(), nullptr);
    std::optional<PendingReply> behind;
    {
      thr::CallScope task(call, thr::CallScope::ForTask{});
      behind.emplace(GetAsyncCmdHandler().Begin(link.conn, Request(id, cmd::VL2_CMD_SET_TIME, 1), 10000));
    }
    ASSERT_EQ(link.conn->QueuedRequests(), 2u);
    // The link goes, and fails both; then the call behind ends.
    Unlink(link);
    ASSERT_TRUE(Eventually([&] { return link.conn->QueuedRequests() == 0; }));
    call->Leave();
    util::err::Result<SimplePacket> got = util::err::Fail("not waited");
    {
      thr::CallScope task(call, thr::CallScope::ForTask{});
      got = behind->Wait();
    }
    ASSERT_FALSE(got);
    EXPECT_FALSE(proto::command::exchange::IsCallEnd(got.error())) << got.error().Text();
    EXPECT_NE(got.error().Text().find("use of closed network connection"), std::string::npos) << got.error().Text();
    EXPECT_FALSE(behind->WentOut());
    EXPECT_FALSE(ahead.Wait());
  }
}

// Holds the thread back for about `n` steps, without sleeping (a race's
// sides are let go at a chosen distance from each other).
void Spin(int n) {
  // Each step loads and stores the count, which the compiler must keep.
  volatile int steps = 0;
  for (int i = 0; i < n; ++i) steps = steps + 1;
}

// Calls ended while their requests are being queued, from several threads
// at once, on a link whose device has stopped reading: each pair of threads
// starts a call's request on one (as a fan-out's lane sends for its call)
// while the other ends the call (its caller leaves), at moments that sweep
// over the time the queueing takes. Every ended call's request has left the
// link by the time its end is done, whatever the order, and its share of the
// budget with it; a request of a call still live, and the one being written
// (its own call ended while it was), stay and keep theirs. So once the
// threads are done the link holds the begun request and the live calls'
// requests, and the budget their shares: nothing of an ended call. About a
// second of rounds, plain and TLS.
TEST(QueuedRequest, CallsEndedWhileTheirRequestsAreQueuedLeaveNothingBehind) {
  constexpr int kPairs = 4;
  constexpr auto kFor = 1s;
  // Under the link's 16-bit numbers, so that no live request's number is
  // given out again meanwhile.
  constexpr int kMaxRounds = 12000;
  constexpr int kLiveEvery = 16;
  constexpr std::size_t kShare = 1000;
  constexpr int kSweep = 4096;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const std::uint32_t id = tls ? 5702 : 5701;
    Link link = MakeLink(tls, id);
    ASSERT_TRUE(link.conn);
    util::limits::RequestBytes budget(std::size_t{1} << 40);
    const auto share = [&budget](std::size_t n) { return util::limits::RequestBytes::Shared(*budget.TryTake(n)); };

    // The request ahead, begun; its call ends while it is being written.
    constexpr std::size_t kAheadShare = 7777;
    auto aheadCall = std::make_shared<thr::CallState>(thr::CallClock::now(), thr::CallClock::time_point::max(),
                                                      nullptr, thr::CallClock::duration{}, share(kAheadShare));
    std::optional<PendingReply> ahead;
    {
      thr::CallScope task(aheadCall, thr::CallScope::ForTask{});
      ahead.emplace(GetAsyncCmdHandler().Begin(link.conn, Request(id, cmd::VL2_CMD_UPDATE_FIRMWARE, 0, Image(kAheadBytes)), 10000));
    }
    ASSERT_TRUE(Eventually([&] { return WriteBegun(link); }));
    aheadCall->Leave();
    ASSERT_EQ(link.conn->QueuedRequests(), 1u);

    struct Live {
      thr::CallStatePtr call;
      PendingReply pending;
    };
    std::mutex liveMu;
    std::vector<Live> live;
    std::atomic<int> rounds{0};
    const auto until = std::chrono::steady_clock::now() + kFor;
    std::vector<std::thread> threads;
    for (int p = 0; p < kPairs; ++p) {
      struct Pair {
        std::atomic<int> round{0};
        std::atomic<int> ended{0};
        thr::CallStatePtr call;  // published with `round`
        std::atomic<bool> stop{false};
      };
      auto pair = std::make_shared<Pair>();
      threads.emplace_back([pair] {
        int seen = 0;
        while (true) {
          int r;
          while ((r = pair->round.load(std::memory_order_acquire)) == seen) {
            if (pair->stop.load(std::memory_order_acquire)) return;
            std::this_thread::yield();
          }
          seen = r;
          if (r % kLiveEvery != 0) {
            Spin((r * 37) % kSweep);
            pair->call->Leave();
          }
          pair->ended.store(r, std::memory_order_release);
        }
      });
      threads.emplace_back([&, pair, p] {
        int r = 0;
        while (r < kMaxRounds && std::chrono::steady_clock::now() < until) {
          ++r;
          auto call = std::make_shared<thr::CallState>(thr::CallClock::now(), thr::CallClock::time_point::max(),
                                                       nullptr, thr::CallClock::duration{}, share(kShare));
          pair->call = call;
          pair->round.store(r, std::memory_order_release);
          std::optional<PendingReply> pending;
          {
            thr::CallScope task(call, thr::CallScope::ForTask{});
            pending.emplace(GetAsyncCmdHandler().Begin(
                link.conn, Request(id, cmd::VL2_CMD_SET_TIME, static_cast<std::uint32_t>(p * kMaxRounds + r)), 10000));
          }
          while (pair->ended.load(std::memory_order_acquire) != r) std::this_thread::yield();
          if (r % kLiveEvery == 0) {
            std::lock_guard lock(liveMu);
            live.push_back(Live{std::move(call), std::move(*pending)});
          } else if (call->Known(thr::CallClock::now()) == thr::CallEnd::kNone) {
            ADD_FAILURE() << "the call did not end";
          }
          rounds.fetch_add(1);
        }
        pair->stop = true;
      });
    }
    for (auto& t : threads) t.join();

    std::printf("[ race ] %s link: %d calls, %zu of them live\n", tls ? "TLS" : "plain", rounds.load(), live.size());
    EXPECT_EQ(link.conn->QueuedRequests(), 1 + live.size())
        << "requests of ended calls stayed on the link (the begun one and the live calls' are "
        << 1 + live.size() << ")";
    EXPECT_EQ(budget.Held(), kAheadShare + live.size() * kShare);
    EXPECT_LE(link.conn->HeldRequestBytes(), tls ? kTLSPieceHeld : 0u);

    // The live calls end: their requests leave too; the begun one stays.
    for (auto& l : live) l.call->Leave();
    EXPECT_EQ(link.conn->QueuedRequests(), 1u);
    EXPECT_EQ(budget.Held(), kAheadShare);
    live.clear();
    ahead.reset();
    Unlink(link);
    EXPECT_TRUE(Eventually([&] { return budget.Held() == 0; })) << budget.Held();
  }
}

}  // namespace
}  // namespace relvane::test
