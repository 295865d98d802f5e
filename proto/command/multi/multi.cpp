#include "proto/command/multi/multi.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>

#include <fmt/format.h>

#include "util/thread/call.h"
#include "util/thread/call_watch.h"
#include "util/thread/waits.h"

namespace relvane::proto::command::multi {

namespace {

using util::err::Status;
using Clock = std::chrono::steady_clock;

thread_local const LockEach* tLockEach = nullptr;
thread_local const EachEnd* tEachEnd = nullptr;
thread_local Deferring* tDeferring = nullptr;

// How often a locked fan-out looks again at an exchange whose request is
// still being written when its time-out would have passed.
constexpr auto kSendRecheck = std::chrono::milliseconds(20);

// Exchanges in flight, by the time their wait can end without an answer.
using Due = std::pair<Clock::time_point, std::size_t>;
using DueQueue = std::priority_queue<Due, std::vector<Due>, std::greater<>>;

// Exchanges whose time may be up. One still being written is looked at
// again shortly (its send ends by its own deadline, as an answer or a
// failure); only one whose wait is really over is ended (end(i)), so that
// no wait blocks the fan-out's thread while other devices' answers come in.
template <typename Ended, typename CommandOf, typename End>
void EndDue(DueQueue& due, Clock::time_point now, const Ended& ended, const CommandOf& command, const End& end) {
  while (!due.empty() && due.top().first <= now) {
    const auto i = due.top().second;
    due.pop();
    if (ended(i)) continue;
    const auto expiry = command(i).Expiry();
    if (!expiry) {
      due.emplace(now + kSendRecheck, i);
    } else if (*expiry > now) {
      due.emplace(*expiry, i);
    } else {
      end(i);
    }
  }
}

// At the call's end nobody waits for its devices any more: a sequence no
// lane has taken ends unrun, and an exchange in flight stops waiting (what
// was sent stays sent); each is ended (end(i)) now. A sequence under way
// ends by itself before its next exchange, and is ended as it reports.
template <typename CommandOf, typename Ended, typename End>
void EndWithCall(util::thread::CallEnd callEnd, std::size_t n, const CommandOf& command, const Ended& ended,
                 const End& end) {
  for (std::size_t i = 0; i < n; ++i) {
    if (ended(i)) continue;
    PendingCommand& c = command(i);
    if (c.IsTask() ? c.Abandon(callEnd) : !c.IsPlain()) end(i);
  }
}

}  // namespace

PendingCommand PendingCommand::Ready(Status st) {
  PendingCommand c([st = std::move(st)]() mutable { return std::move(st); });
  c.ready_ = true;
  return c;
}

void PendingCommand::RunOn(Lanes& lanes, std::uint32_t deviceID) {
  if (!finish_ || ready_) return;
  task_ = lanes.Start(deviceID, std::move(finish_));
  finish_ = nullptr;
}

Clock::time_point PendingCommand::ReportTo(const socket::queue::CompletionPtr& c) {
  if (reply_) return reply_->ReportTo(c);
  if (task_) {
    task_->ReportTo(c);
  } else {
    c->Arrive();
  }
  return Clock::time_point::max();
}

std::optional<Clock::time_point> PendingCommand::Expiry() const {
  if (reply_) return reply_->Expiry();
  return Clock::time_point::max();
}

Status PendingCommand::Wait() {
  if (reply_ && onData_) {
    auto r = reply_->WaitData();
    reply_.reset();
    auto f = std::move(onData_);
    onData_ = nullptr;
    return f(std::move(r));
  }
  if (reply_) {
    auto r = reply_->Wait();
    reply_.reset();
    auto f = std::move(onReply_);
    onReply_ = nullptr;
    return f ? f(std::move(r)) : Status(util::err::Ok());
  }
  if (task_) {
    auto task = std::move(task_);
    return task->Wait();
  }
  if (!finish_) return util::err::Ok();
  auto f = std::move(finish_);
  finish_ = nullptr;
  return f();
}

namespace {

// WaitAll when the caller is told of each device's end: each command is
// ended (its result taken) as soon as it has its answer or its wait is
// over, and reported then.
DeviceErrors WaitEach(std::vector<std::pair<std::uint32_t, PendingCommand>>& started, const EachEnd& each) {
  struct Arrivals {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::size_t> arrived;
    bool callEnded = false;
  };
  auto events = std::make_shared<Arrivals>();
  DueQueue due;
  std::vector<std::optional<Status>> results(started.size());
  std::size_t left = started.size();
  const auto end = [&](std::size_t i) {
    if (results[i]) return;
    results[i] = started[i].second.Wait();
    --left;
    each.Ended(started[i].first);
  };
  // Work given as a plain function tells nobody when it is done: run here
  // one after the other, a silent device's would hold up the end of every
  // device behind it. Each runs on a lane of the call instead, and reports
  // its end as it comes.
  std::shared_ptr<Lanes> lanes;
  for (auto& [id, command] : started) {
    if (!command.IsPlain()) continue;
    if (!lanes) lanes = Lanes::Make();
    command.RunOn(*lanes, id);
  }
  for (std::size_t i = 0; i < started.size(); ++i) {
    auto report = std::make_shared<socket::queue::Completion>(1, [events, i] {
      bool first = false;
      {
        std::lock_guard l(events->mu);
        first = events->arrived.empty() && !events->callEnded;
        events->arrived.push_back(i);
      }
      // One wake-up per batch: the waiter takes every arrival at once, and
      // one that finds arrivals already waiting knows it has been woken.
      if (first) events->cv.notify_one();
    });
    const auto until = started[i].second.ReportTo(report);
    if (until != Clock::time_point::max()) due.emplace(until, i);
  }
  const util::thread::CallEndWait watch(util::thread::CurrentCall(), [events] {
    {
      std::lock_guard l(events->mu);
      events->callEnded = true;
    }
    events->cv.notify_one();
  });
  // The call's end is looked at once before the first sleep too (it may
  // have come before the waker was in place).
  {
    std::lock_guard l(events->mu);
    events->callEnded = true;
  }
  std::vector<std::size_t> arrived;
  bool over = false;
  while (left > 0) {
    arrived.clear();
    {
      std::unique_lock l(events->mu);
      const auto woken = [&] { return !events->arrived.empty() || events->callEnded; };
      auto until = due.empty() ? Clock::time_point::max() : due.top().first;
      if (!over) until = std::min(until, watch.Until());
      if (until == Clock::time_point::max()) {
        events->cv.wait(l, woken);
      } else {
        events->cv.wait_until(l, until, woken);
      }
      events->callEnded = false;
      arrived.swap(events->arrived);
    }
    for (auto i : arrived) end(i);
    const auto now = Clock::now();
    if (!over) {
      if (const auto callEnd = util::thread::CurrentCallEnd(now); callEnd != util::thread::CallEnd::kNone) {
        over = true;
        EndWithCall(callEnd, started.size(), [&](std::size_t i) -> PendingCommand& { return started[i].second; },
                    [&](std::size_t i) { return results[i].has_value(); }, end);
      }
    }
    EndDue(
        due, now, [&](std::size_t i) { return results[i].has_value(); },
        [&](std::size_t i) -> const PendingCommand& { return started[i].second; }, end);
  }
  DeviceErrors errors;
  for (std::size_t i = 0; i < started.size(); ++i) {
    if (!*results[i]) errors.push_back(err::DeviceError{started[i].first, results[i]->error()});
  }
  return errors;
}

}  // namespace

DeviceErrors WaitAll(std::vector<std::pair<std::uint32_t, PendingCommand>>& started) {
  util::thread::CheckMayWait("the devices of a fan-out");
  if (const EachEnd* each = EachEnd::Current()) return WaitEach(started, *each);
  // Every request is queued; sleep once until all exchanges have their
  // answer, or until the earliest of them may time out. The waits below then
  // mostly find their reply ready and give each device's result, time-outs
  // counted per device as before.
  std::size_t exchanges = 0;
  for (const auto& s : started) exchanges += s.second.HasExchange() ? 1 : 0;
  if (exchanges > 1) {
    auto done = std::make_shared<socket::queue::Completion>(exchanges);
    auto until = Clock::time_point::max();
    for (auto& s : started) {
      if (s.second.HasExchange()) until = std::min(until, s.second.ReportTo(done));
    }
    // At the call's end the waits below end at once, each with the end.
    const util::thread::CallEndWait watch(util::thread::CurrentCall(), [done] { done->Interrupt(); });
    while (util::thread::CurrentCallEnd() == util::thread::CallEnd::kNone &&
           !done->WaitUntil(std::min(until, watch.Until())) && Clock::now() < until) {
    }
  }
  DeviceErrors errors;
  for (auto& [id, pending] : started) {
    if (auto st = pending.Wait(); !st) errors.push_back(err::DeviceError{id, st.error()});
  }
  return errors;
}

// ---------------------------------------------------------------- each device's end, deferral

EachEnd::EachEnd(std::function<void(std::uint32_t)> ended) : ended_(std::move(ended)), outer_(tEachEnd) {
  tEachEnd = this;
}
EachEnd::~EachEnd() { tEachEnd = outer_; }
const EachEnd* EachEnd::Current() { return tEachEnd; }

Deferring::Deferring() : outer_(tDeferring) { tDeferring = this; }
Deferring::~Deferring() { tDeferring = outer_; }
Deferring* Deferring::Current() { return tDeferring; }

DeviceErrors Deferring::Defer(const ConnMap& conns) {
  DeviceErrors placeholders;
  placeholders.reserve(conns.size());
  for (const auto& [id, conn] : conns) {
    devices_.push_back(id);
    placeholders.push_back(err::DeviceError{id, util::err::Error("deferred: not run yet")});
  }
  return placeholders;
}

// ---------------------------------------------------------------- locked fan-out

LockEach::LockEach(lock::RecordLocks& table, std::initializer_list<lock::RecordKind> kinds, Companions companions)
    : table_(table), kinds_(kinds), companions_(std::move(companions)), outer_(tLockEach) {
  tLockEach = this;
}
LockEach::LockEach(lock::RecordLocks& table, lock::Kinds kinds, Companions companions)
    : table_(table), kinds_(kinds.begin(), kinds.end()), companions_(std::move(companions)), outer_(tLockEach) {
  tLockEach = this;
}
LockEach::~LockEach() { tLockEach = outer_; }
const LockEach* LockEach::Current() { return tLockEach; }

std::vector<lock::Key> LockEach::KeysFor(std::uint32_t deviceID) const {
  std::vector<std::uint32_t> ids{deviceID};
  if (companions_) {
    auto more = companions_(deviceID);
    ids.insert(ids.end(), more.begin(), more.end());
  }
  return lock::KeysOf(ids, kinds_);
}

namespace {

// What the locked fan-out's thread learns from others: devices whose locks
// were granted (with the locks), devices whose command has its answer.
struct LockedEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::size_t, lock::Held>> granted;
  std::vector<std::size_t> arrived;

  // The call's end was seen by its watcher.
  bool callEnded = false;

  bool Any() const { return !granted.empty() || !arrived.empty() || callEnded; }
  void Notify() { cv.notify_one(); }
};

struct LockedDevice {
  std::uint32_t id = 0;
  const ConnPtr* conn = nullptr;
  // The locks asked for, while they are not granted.
  std::vector<lock::Key> keys;
  lock::RecordLocks::Pending pending;
  bool waiting = false;
  // Counted among the table's blocked waiters.
  bool counted = false;
  // Set when the device gave up its locks but they were granted as it did:
  // the grant is handed straight back, and this is its result.
  std::optional<util::err::Error> gaveUp;
  // How many times its locks were asked for (its slaves changed meanwhile).
  int requests = 0;
  lock::Held held;
  PendingCommand command;
  bool started = false;
  bool ended = false;
  std::optional<Status> result;
};

// How often a device's locks are asked for again because its companions
// (slaves) changed while it waited, before it is reported busy.
constexpr int kMaxLockRequests = 4;

bool SameKeys(std::vector<lock::Key> a, std::vector<lock::Key> b) {
  const auto order = [](const lock::Key& x, const lock::Key& y) {
    return std::pair(x.deviceID, x.kind) < std::pair(y.deviceID, y.kind);
  };
  const auto same = [](const lock::Key& x, const lock::Key& y) { return x.deviceID == y.deviceID && x.kind == y.kind; };
  std::sort(a.begin(), a.end(), order);
  a.erase(std::unique(a.begin(), a.end(), same), a.end());
  std::sort(b.begin(), b.end(), order);
  b.erase(std::unique(b.begin(), b.end(), same), b.end());
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

}  // namespace

DeviceErrors FanOutLocked(const ConnMap& conns, const LockEach& locking, const StartOne& start) {
  util::thread::CheckMayWait("the devices of a fan-out");
  std::vector<LockedDevice> devices(conns.size());
  {
    std::size_t i = 0;
    for (const auto& [id, conn] : conns) {
      devices[i].id = id;
      devices[i].conn = &conn;
      ++i;
    }
  }
  auto events = std::make_shared<LockedEvents>();
  auto& locks = locking.Table();
  // A device whose locks have not come by the call's deadline, or by the
  // table's own bound for a call without one, is reported and not written;
  // the others go on.
  const auto lockUntil = locks.WaitEndOfCall(Clock::now());
  std::size_t waiting = 0;
  // This thread waits for other devices' locks, and so counts among the
  // waiters the table bounds: once for the call while any of its devices
  // waits, and once for each device that waits. A device past a bound is
  // reported at once.
  std::size_t counted = 0;
  const auto uncount = [&](LockedDevice& d) {
    if (!d.counted) return;
    d.counted = false;
    --counted;
    const std::uint32_t id = d.id;
    locks.LeaveWait(std::span(&id, 1), counted == 0);
  };
  std::size_t left = devices.size();
  const EachEnd* each = EachEnd::Current();
  auto finish = [&](std::size_t i, Status st) {
    auto& d = devices[i];
    d.ended = true;
    d.result = std::move(st);
    --left;
    if (each) each->Ended(d.id);
  };
  auto request = [&](std::size_t i) {
    auto& d = devices[i];
    d.keys = locking.KeysFor(d.id);
    d.waiting = true;
    ++d.requests;
    ++waiting;
    d.pending = locks.LockAsync(d.keys, [events, i](lock::Held held) {
      bool first = false;
      {
        std::lock_guard l(events->mu);
        first = !events->Any();
        events->granted.emplace_back(i, std::move(held));
      }
      if (first) events->Notify();
    });
    if (!d.pending.Waiting()) return;
    const std::uint32_t id = d.id;
    if (auto refused = locks.EnterWait(std::span(&id, 1), counted == 0)) {
      if (d.pending.Withdraw()) {
        d.waiting = false;
        --waiting;
        finish(i, util::err::Fail(std::move(*refused)));
      }
      return;
    }
    d.counted = true;
    ++counted;
  };
  for (std::size_t i = 0; i < devices.size(); ++i) request(i);

  DueQueue due;
  // The call's cancel wakes the fan-out (a grant is checked once more
  // before its device is written); its deadline bounds every sleep.
  const util::thread::CallEndWait watch(util::thread::CurrentCall(), [events] {
    {
      std::lock_guard l(events->mu);
      events->callEnded = true;
    }
    events->Notify();
  });
  {
    // Looked at once before the first sleep too.
    std::lock_guard l(events->mu);
    events->callEnded = true;
  }
  std::shared_ptr<Lanes> lanes;
  auto end = [&](std::size_t i) {
    auto& d = devices[i];
    if (d.ended) return;
    d.ended = true;
    d.result = d.command.Wait();
    d.held.Release();  // the next writer of this device's record goes on now
    --left;
    if (each) each->Ended(d.id);
  };

  std::vector<std::pair<std::size_t, lock::Held>> granted;
  std::vector<std::size_t> arrived;
  // The call's end has been seen (and dealt with).
  bool over = false;
  while (left > 0) {
    granted.clear();
    arrived.clear();
    {
      std::unique_lock l(events->mu);
      const auto woken = [&] { return events->Any(); };
      auto until = due.empty() ? Clock::time_point::max() : due.top().first;
      if (!over) until = std::min(until, watch.Until());
      if (waiting > 0) until = std::min(until, lockUntil);
      if (until == Clock::time_point::max()) {
        events->cv.wait(l, woken);
      } else {
        events->cv.wait_until(l, until, woken);
      }
      events->callEnded = false;
      granted.swap(events->granted);
      arrived.swap(events->arrived);
    }
    // Asked once for the whole batch of grants, and freshly: a device whose
    // lock comes after its call has ended is not written.
    std::optional<util::thread::CallEnd> grantEnd;
    for (auto& [i, held] : granted) {
      auto& d = devices[i];
      d.waiting = false;
      --waiting;
      uncount(d);
      if (d.gaveUp) {
        held.Release();
        finish(i, util::err::Fail(std::move(*d.gaveUp)));
        continue;
      }
      if (!SameKeys(d.keys, locking.KeysFor(d.id))) {
        // Its companions changed while it waited: the locks it holds are not
        // those its command needs now. Ask again for the right ones.
        held.Release();
        if (d.requests < kMaxLockRequests) {
          request(i);
        } else {
          finish(i, util::err::Fail(lock::BusyError(d.id)));
        }
        continue;
      }
      if (!grantEnd) grantEnd = util::thread::CurrentCallEndNow();
      if (*grantEnd != util::thread::CallEnd::kNone) {
        // The caller has gone while the grant was on its way: nothing is
        // sent for it, and the locks go on to the next writer.
        held.Release();
        finish(i, util::err::Fail(lock::GaveUpError(*grantEnd, d.id)));
        continue;
      }
      d.held = std::move(held);
      d.command = start(*d.conn, d.id);
      d.started = true;
      // Told of each device's end, plain work runs on a lane of the call, so
      // that its end is known as it comes (see WaitEach).
      if (each && d.command.IsPlain()) {
        if (!lanes) lanes = Lanes::Make();
        d.command.RunOn(*lanes, d.id);
      }
      auto report = std::make_shared<socket::queue::Completion>(1, [events, i] {
        bool first = false;
        {
          std::lock_guard l(events->mu);
          first = !events->Any();
          events->arrived.push_back(i);
        }
        if (first) events->Notify();  // one wake-up per batch
      });
      const auto until = d.command.ReportTo(report);
      if (until != Clock::time_point::max()) due.emplace(until, i);
    }
    for (auto i : arrived) end(i);
    const auto now = Clock::now();
    const auto callEnd = util::thread::CurrentCallEnd(now);
    // At the call's end every device under way ends with it, and its locks
    // go on to the next writer now.
    if (callEnd != util::thread::CallEnd::kNone && !over) {
      over = true;
      EndWithCall(
          callEnd, devices.size(), [&](std::size_t i) -> PendingCommand& { return devices[i].command; },
          [&](std::size_t i) { return !devices[i].started || devices[i].ended; }, end);
    }
    // Devices still waiting for their locks once the call has ended or the
    // bound has passed: they leave their queues and nothing is sent to them.
    if (waiting > 0) {
      if (callEnd != util::thread::CallEnd::kNone || now >= lockUntil) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
          auto& d = devices[i];
          if (!d.waiting || d.gaveUp) continue;
          auto why = lock::GaveUpError(callEnd, d.id);
          if (d.pending.Withdraw()) {
            d.waiting = false;
            --waiting;
            uncount(d);
            finish(i, util::err::Fail(std::move(why)));
          } else {
            d.gaveUp = std::move(why);  // granted meanwhile: its grant is on its way
          }
        }
      }
    }
    EndDue(
        due, now, [&](std::size_t i) { return devices[i].ended; },
        [&](std::size_t i) -> const PendingCommand& { return devices[i].command; }, end);
  }

  DeviceErrors errors;
  for (auto& d : devices) {
    if (d.result && !*d.result) errors.push_back(err::DeviceError{d.id, d.result->error()});
  }
  return errors;
}

PendingCommand StartExchange(exchange::AsyncCmdHandler& handler, const ConnPtr& conn,
                             const packet::SimplePacket& request, std::int64_t timeoutMs,
                             PendingCommand::OnReply finish) {
  return PendingCommand(handler.Begin(conn, request, timeoutMs), std::move(finish));
}

}  // namespace relvane::proto::command::multi
