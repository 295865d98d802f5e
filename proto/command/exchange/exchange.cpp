#include "proto/command/exchange/exchange.h"

#include <algorithm>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "proto/err/err.h"
#include "proto/socket/limits.h"
#include "util/log/log.h"
#include "util/mem/huge.h"
#include "util/thread/call.h"
#include "util/thread/call_watch.h"

namespace relvane::proto::command::exchange {

namespace {

using util::err::Error;
using util::err::Fail;
using util::err::Ok;
using util::err::Result;
using util::err::Status;
using Clock = std::chrono::steady_clock;

Clock::time_point After(Clock::time_point from, std::int64_t timeoutMs) {
  return from + std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0));
}

// One reply: the packet when one came (also with a device error), and the
// error when the exchange failed.
struct OneReply {
  std::optional<SimplePacket> packet;
  std::optional<Error> error;
};

// The end of the call the calling thread works for, as the error of a wait
// for the device: nothing while the call is still wanted.
std::optional<Error> CallEnded(std::uint32_t deviceID) {
  const auto end = util::thread::CurrentCallEnd();
  if (end == util::thread::CallEnd::kNone) return std::nullopt;
  return util::thread::CallEndedError(end, deviceID);
}

// Wakes the waiter of the hand-off when its call ends, for as long as it
// waits: a reply nobody waits for any longer is not waited for. Put in place
// only before a wait would sleep: a reply that is there already (as in a
// fan-out, which sleeps once for all its devices before it takes each reply)
// is taken without watching or asking anything.
void WatchCall(std::optional<util::thread::CallEndWait>& watch, const socket::queue::ReplyHandoffPtr& h) {
  if (!watch) watch.emplace(util::thread::CurrentCall(), [h] { h->Interrupt(); });
}

OneReply ReceiveOne(const ConnPtr& conn, const socket::queue::ReplyHandoffPtr& h, Clock::time_point deadline,
                    std::int64_t timeoutMs) {
  std::optional<SimplePacket> p = h->TryTake();
  std::optional<util::thread::CallEndWait> watch;
  while (!p) {
    WatchCall(watch, h);
    // Looked at before every sleep, after the waker is in place: an end
    // that comes in between wakes the sleep.
    // The caller stopped waiting (its deadline or cancel): the device's
    // reply, should it come, finds no waiter and is dropped.
    if (auto ended = CallEnded(h->deviceID)) return {std::nullopt, *ended};
    p = h->Take(std::min(deadline, watch->Until()));
    if (p) break;
    if (auto f = h->Failure()) return {std::nullopt, *f};
    if (Clock::now() >= deadline) {
      Error e("Timeout for receiving an async packet");
      conn->Log().WithField("timeout", timeoutMs).Error(e.Text());
      return {std::nullopt, e};
    }
  }
  if (auto perr = err::GetPacketError(p->Header)) {
    Error e = util::err::Wrap("Async packet error", *perr);
    conn->Log().Info(e.Text());
    return {std::move(p), e};
  }
  return {std::move(p), std::nullopt};
}

// How long the joined collector watches for the next fragment before it
// sleeps.
constexpr std::chrono::microseconds kFragmentSpin{50};

// Room for at least n bytes of a joined reply; large buffers get huge pages,
// as they are filled right away.
void Reserve(util::conv::Bytes& data, std::size_t n) {
  if (n <= data.capacity()) return;
  // The advice must come before the bytes already joined are moved over, or
  // their pages would be touched as small ones.
  util::conv::Bytes bigger;
  bigger.reserve(n);
  util::mem::AdviseHugePages(bigger.data(), bigger.capacity());
  bigger.insert(bigger.end(), data.begin(), data.end());
  data.swap(bigger);
}

void CleanUp(const ConnPtr& conn, const socket::queue::ReplyHandoffPtr& h) {
  // The entry goes first, so the receive loop cannot find a released
  // hand-off; a packet it offers meanwhile is refused by the closed one.
  socket::queue::Delete(conn, h->seq);
  h->Close();
}

}  // namespace

bool IsCallEnd(const Error& e) {
  return e.Cause() == nullptr &&
         (e.GetCode() == util::err::Code::kCancelled || e.GetCode() == util::err::Code::kDeadlineExceeded);
}

// ---- CmdPacketHandler

Result<SimplePacket> DefaultCmdPacketHandler::ReceiveAsyncPacketUntil(const ConnPtr& conn,
                                                                      const socket::queue::ReplyHandoffPtr& h,
                                                                      Clock::time_point deadline,
                                                                      std::int64_t timeoutMs) {
  auto r = ReceiveOne(conn, h, deadline, timeoutMs);
  if (r.error) return Fail(*r.error);
  return std::move(*r.packet);
}

Result<SimplePacket> DefaultCmdPacketHandler::ReceiveAsyncPacket(const ConnPtr& conn, const socket::queue::ReplyHandoffPtr& h,
                                                                 std::int64_t timeoutMs) {
  return ReceiveAsyncPacketUntil(conn, h, After(Clock::now(), timeoutMs), timeoutMs);
}

Result<DataReply> DefaultCmdPacketHandler::ReceiveAsyncPacketMultiUntil(const ConnPtr& conn,
                                                                        const socket::queue::ReplyHandoffPtr& h,
                                                                        Clock::time_point deadline,
                                                                        std::int64_t timeoutMs) {
  const auto& limits = socket::GetLinkLimits();
  DataReply out;
  std::size_t expect = 0;
  bool streaming = false;
  Clock::time_point arrived{};
  std::optional<util::thread::CallEndWait> watch;
  for (;;) {
    // The rest of the reply is for nobody once the call has ended (a look
    // that costs a clock read: the cancel test's answer is kept a while).
    if (auto ended = CallEnded(h->deviceID)) return Fail(*ended);
    auto p = h->TryTake();
    if (!p) {
      // While fragments stream in, the next one is usually microseconds
      // away: watch for it briefly instead of sleeping. A device that sends
      // slower than that is waited for by sleeping only.
      WatchCall(watch, h);
      if (auto ended = CallEnded(h->deviceID)) return Fail(*ended);
      const auto until = std::min(deadline, watch->Until());
      p = streaming ? h->Take(until, kFragmentSpin) : h->Take(until);
    }
    if (!p) {
      // The receive loop ended the reply past its limits.
      if (auto f = h->Failure()) return Fail(*f);
      if (Clock::now() < deadline) continue;
      Error e("Timeout for receiving async packets");
      conn->Log().WithField("timeout", timeoutMs).Error(e.Text());
      return Fail(e);
    }
    if (auto perr = err::GetPacketError(p->Header)) {
      Error e = util::err::Wrap(fmt::format("Async packet error: {} packets", out.Packets.size()), *perr);
      conn->Log().Error(e.Text());
      return Fail(e);
    }
    if (util::log::Enabled(util::log::Level::Trace)) {
      conn->Log().Trace(fmt::format("Receive async packet: {}", p->Header));
    }
    bool more = p->Header.HasMorePacket();
    auto data = p->Data();
    if (out.Packets.empty() && more) {
      // The fragments announce their count and size, so the whole reply
      // needs one allocation. Up front the device's word is trusted only up
      // to what one packet may cost anyway.
      expect = std::size_t{p->Header.TotalNo} * p->Header.PayloadSize;
      Reserve(out.Data, std::min({expect, limits.MaxPayloadSize, limits.MaxJoinedSize}));
    }
    if (std::size_t need = out.Data.size() + data.size(); need > out.Data.capacity()) {
      // Past that first part the device has shown it sends what it
      // announced: grow to the announced size at once (one more copy
      // instead of a doubling chain), beyond it by doubling.
      Reserve(out.Data, std::max(need, need <= expect ? std::min(expect, limits.MaxJoinedSize)
                                                      : 2 * out.Data.capacity()));
    }
    out.Data.insert(out.Data.end(), data.begin(), data.end());
    // Only the header is kept: the payload bytes now live in Data.
    p->DummyPayload = {};
    out.Packets.push_back(std::move(*p));
    if (!more) return out;
    auto now = Clock::now();
    streaming = out.Packets.size() == 1 || now - arrived < 2 * kFragmentSpin;
    arrived = now;
    deadline = After(now, timeoutMs);
  }
}

Result<DataReply> DefaultCmdPacketHandler::ReceiveAsyncPacketMulti(const ConnPtr& conn,
                                                                   const socket::queue::ReplyHandoffPtr& h,
                                                                   std::int64_t timeoutMs) {
  return ReceiveAsyncPacketMultiUntil(conn, h, After(Clock::now(), timeoutMs), timeoutMs);
}

Result<SimplePacket> DefaultCmdPacketHandler::ReceiveSyncPacket(const ConnPtr& conn, std::int64_t timeoutMs) {
  auto done = std::make_shared<std::promise<Result<SimplePacket>>>();
  auto fut = done->get_future();
  QueueReceiveSyncPacket(conn, timeoutMs, [done](Result<SimplePacket> r) { done->set_value(std::move(r)); });
  return fut.get();
}

void DefaultCmdPacketHandler::QueueReceiveSyncPacket(const ConnPtr& conn, std::int64_t timeoutMs,
                                                     std::function<void(Result<SimplePacket>)> done) {
  tcpHandler_.QueueReceivePacket(conn, std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0)),
                                 [conn, done = std::move(done)](Result<SimplePacket> r) {
                                   if (r) {
                                     if (auto perr = err::GetPacketError(r->Header)) {
                                       Error e = util::err::Wrap("Sync packet error", *perr);
                                       conn->Log().Info(e.Text());
                                       r = Fail(e);
                                     }
                                   }
                                   done(std::move(r));
                                 });
}

Status DefaultCmdPacketHandler::QueueSyncPacket(const ConnPtr& conn, const SimplePacket& p,
                                                std::function<void(Status)> done) {
  return tcpHandler_.QueueSyncPacket(conn, p, std::move(done));
}

Result<socket::queue::ReplyHandoffPtr> DefaultCmdPacketHandler::SendAsyncPacket(const ConnPtr& conn, const SimplePacket& p) {
  return tcpHandler_.SendAsyncPacket(conn, p);
}

Result<socket::queue::ReplyHandoffPtr> DefaultCmdPacketHandler::QueueAsyncPacket(const ConnPtr& conn,
                                                                         const SimplePacket& p,
                                                                         util::thread::CallTurnPtr turn) {
  return tcpHandler_.QueueAsyncPacket(conn, p, std::move(turn));
}

Status DefaultCmdPacketHandler::SendRespPacket(const ConnPtr& conn, const SimplePacket& p) {
  return tcpHandler_.SendRespPacket(conn, p);
}

Status DefaultCmdPacketHandler::SendSyncPacket(const ConnPtr& conn, const SimplePacket& p) {
  auto r = tcpHandler_.SendSyncPacket(conn, p);
  if (!r) return Fail(r.error());
  return Ok();
}

// ---- PendingReply

PendingReply::PendingReply(PendingReply&& o) noexcept
    : conn_(std::move(o.conn_)),
      packets_(o.packets_),
      handoff_(std::move(o.handoff_)),
      turn_(std::move(o.turn_)),
      sendError_(std::move(o.sendError_)),
      ended_(std::move(o.ended_)),
      deviceID_(o.deviceID_),
      timeout_(o.timeout_),
      begun_(o.begun_) {
  o.handoff_.reset();
}

PendingReply& PendingReply::operator=(PendingReply&& o) noexcept {
  if (this != &o) {
    if (handoff_ && conn_) CleanUp(conn_, handoff_);
    conn_ = std::move(o.conn_);
    packets_ = o.packets_;
    handoff_ = std::move(o.handoff_);
    turn_ = std::move(o.turn_);
    sendError_ = std::move(o.sendError_);
    ended_ = std::move(o.ended_);
    deviceID_ = o.deviceID_;
    timeout_ = o.timeout_;
    begun_ = o.begun_;
    o.handoff_.reset();
  }
  return *this;
}

PendingReply::~PendingReply() {
  if (handoff_ && conn_) CleanUp(conn_, handoff_);
}

Result<Clock::time_point> PendingReply::Sent() {
  auto failed = [&](const Error& cause) {
    Error e = util::err::Wrap("Cannot send the sync packet", cause);
    conn_->Log().Error(e.Text());
    return Fail(e);
  };
  if (ended_) return Fail(*ended_);
  if (sendError_) return failed(*sendError_);
  // Mostly written already (the fan-out's sends end long before their
  // replies): then nothing is watched or asked here.
  std::optional<Status> st = handoff_->WaitSentUntil(Clock::time_point{});
  if (!st) {
    std::optional<util::thread::CallEndWait> watch;
    WatchCall(watch, handoff_);
    do {
      if (const auto end = util::thread::CurrentCallEnd(); end != util::thread::CallEnd::kNone) {
        // A request still waiting in the link's queue leaves it now, its
        // bytes freed, and never goes out; one whose first byte is written
        // is written whole (a device never gets half a request), but the
        // caller no longer waits for it.
        turn_->Withdraw(end);
        return Fail(util::thread::CallEndedError(end, deviceID_));
      }
    } while (!(st = handoff_->WaitSentUntil(watch->Until())));
  }
  if (!*st) {
    handoff_->Close();
    handoff_.reset();
    // The writer dropped it unwritten: the call had ended by its turn. That
    // is the call's end, not a failure of the link. The failure tells which
    // (a request the link failed may have been withdrawn since).
    if (const auto end = socket::connection::Conn::UnwrittenBy(st->error()); end != util::thread::CallEnd::kNone)
      return Fail(util::thread::CallEndedError(end, deviceID_));
    return failed(st->error());
  }
  return After(handoff_->SentAt(), timeout_);
}

Result<SimplePacket> PendingReply::Wait() {
  auto deadline = Sent();
  if (!deadline) return Fail(deadline.error());
  auto r = ReceiveOne(conn_, handoff_, *deadline, timeout_);
  CleanUp(conn_, handoff_);
  handoff_.reset();
  if (r.error && IsCallEnd(*r.error)) return Fail(*r.error);
  if (r.error) {
    Error e = r.packet ? util::err::Wrap(fmt::format("Packet error: {}", r.packet->Header.Code), *r.error)
                       : util::err::Wrap("Cannot receive the async packet", *r.error);
    conn_->Log().Error(e.Text());
    return Fail(e);
  }
  return std::move(*r.packet);
}

Clock::time_point PendingReply::ReportTo(const socket::queue::CompletionPtr& c) {
  if (!handoff_) {
    c->Arrive();
    return Clock::time_point::min();
  }
  handoff_->ReportTo(c);
  // The reply's time-out counts from the end of the send, which is later.
  return After(begun_, timeout_);
}

std::optional<Clock::time_point> PendingReply::Expiry() const {
  if (!handoff_ || sendError_ || ended_) return Clock::time_point::min();
  auto sent = handoff_->SentAtIfDone();
  if (!sent) return std::nullopt;
  return After(*sent, timeout_);
}

Result<DataReply> PendingReply::WaitData() {
  auto deadline = Sent();
  if (!deadline) return Fail(deadline.error());
  auto r = packets_->ReceiveAsyncPacketMultiUntil(conn_, handoff_, *deadline, timeout_);
  CleanUp(conn_, handoff_);
  handoff_.reset();
  if (!r && IsCallEnd(r.error())) return r;
  if (!r) {
    Error e = util::err::Wrap("Cannot receive multiple async packets", r.error());
    conn_->Log().Error(e.Text());
    return Fail(e);
  }
  return r;
}

bool PendingReply::WentOut() {
  if (conn_ == nullptr || ended_ || sendError_ || !turn_) return false;
  // Undecided, the request still waits for the writer: nobody waits for it
  // any more, so it leaves the queue unsent.
  return !turn_->Withdraw(util::thread::CallEnd::kNone);
}

// ---- AsyncCmdHandler

PendingReply DefaultAsyncCmdHandler::Begin(const ConnPtr& conn, const SimplePacket& request, std::int64_t timeoutMs) {
  PendingReply r;
  r.conn_ = conn;
  r.packets_ = &packetHandler_;
  r.timeout_ = timeoutMs;
  r.begun_ = Clock::now();
  r.deviceID_ = request.Header.DeviceID;
  // Nothing is sent for a call that has ended, on whichever thread its work
  // runs: the caller has gone, or no longer waits for the answer (so a
  // sequence of exchanges stops before its next one).
  if (auto ended = CallEnded(r.deviceID_)) {
    r.ended_ = std::move(*ended);
    return r;
  }
  // The request carries the call to the link: the call's end takes it out
  // of the link's queue, and the writer drops it if the call has ended by
  // its turn (with no call, it is never dropped). It holds the call's share
  // of the request budget until it has left the link.
  r.turn_ = util::thread::CallTurn::Make(util::thread::CurrentCall());
  auto h = packetHandler_.QueueAsyncPacket(conn, request, r.turn_);
  if (!h) {
    r.sendError_ = h.error();
  } else {
    r.handoff_ = std::move(*h);
    r.handoff_->deviceID = r.deviceID_;
  }
  return r;
}

Result<SimplePacket> DefaultAsyncCmdHandler::Handle(const ConnPtr& conn, const SimplePacket& request,
                                                    std::int64_t timeoutMs) {
  return Begin(conn, request, timeoutMs).Wait();
}

util::err::Status AsyncCmdHandler::Run(const ConnPtr& conn, const SimplePacket& request, std::int64_t timeoutMs) {
  return ReplyOk(Handle(conn, request, timeoutMs));
}

util::err::Status ReplyOk(const Result<SimplePacket>& reply) {
  if (!reply) return Fail(reply.error());
  return Ok();
}

Result<DataReply> DefaultAsyncCmdHandler::HandleData(const ConnPtr& conn, const SimplePacket& request,
                                                     std::int64_t timeoutMs) {
  return Begin(conn, request, timeoutMs).WaitData();
}

// ---- SyncCmdHandler

Result<SimplePacket> DefaultSyncCmdHandler::Handle(const ConnPtr& conn, const SimplePacket& request,
                                                   std::int64_t timeoutMs) {
  auto done = std::make_shared<std::promise<Result<SimplePacket>>>();
  auto fut = done->get_future();
  Start(conn, request, timeoutMs, [done](Result<SimplePacket> r) { done->set_value(std::move(r)); });
  return fut.get();
}

void DefaultSyncCmdHandler::Start(const ConnPtr& conn, const SimplePacket& request, std::int64_t timeoutMs,
                                  OnReply done) {
  // One deadline from the start: a peer that sends anything but the reply
  // must not hold the exchange open by sending.
  Deadline deadline;
  if (timeoutMs > 0) deadline = After(Clock::now(), timeoutMs);
  auto finish = std::make_shared<OnReply>(std::move(done));
  auto sendFailed = [conn, finish](const Error& cause) {
    Error e = util::err::Wrap("Cannot send the sync packet", cause);
    conn->Log().Error(e.Text());
    (*finish)(Fail(e));
  };
  const std::uint16_t command = request.Header.Command;
  auto st = packetHandler_.QueueSyncPacket(conn, request, [this, conn, command, deadline, finish,
                                                          sendFailed](Status sent) {
    if (!sent) {
      sendFailed(sent.error());
      return;
    }
    ReadReply(conn, command, deadline, finish);
  });
  if (!st) sendFailed(st.error());
}

void DefaultSyncCmdHandler::ReadReply(const ConnPtr& conn, std::uint16_t command, Deadline deadline,
                                      std::shared_ptr<OnReply> done) {
  std::int64_t left = 0;
  if (deadline) {
    // At least 1 ms: 0 would mean no deadline at all.
    left = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count());
  }
  packetHandler_.QueueReceiveSyncPacket(conn, left, [this, conn, command, deadline, done](Result<SimplePacket> r) {
    if (!r) {
      Error e = util::err::Wrap("Cannot receive the sync packet", r.error());
      conn->Log().Error(e.Text());
      (*done)(Fail(e));
      return;
    }
    if (r->Header.Command == command) {
      (*done)(std::move(r));
      return;
    }
    conn->Log().Warn(fmt::format("Ignore stray packet: {}", r->Header));
    ReadReply(conn, command, deadline, done);
  });
}

// ---- Process-wide instances

CmdPacketHandler& GetCmdPacketHandler() {
  static auto* h = new DefaultCmdPacketHandler(socket::tcp::GetTCPHandler());
  return *h;
}

AsyncCmdHandler& GetAsyncCmdHandler() {
  static auto* h = new DefaultAsyncCmdHandler(GetCmdPacketHandler());
  return *h;
}

SyncCmdHandler& GetSyncCmdHandler() {
  static auto* h = new DefaultSyncCmdHandler(GetCmdPacketHandler());
  return *h;
}

}  // namespace relvane::proto::command::exchange
