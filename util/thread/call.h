#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/err/error.h"

// The bounds of the call a thread works for: the time its caller stops
// waiting (the deadline) and whether the caller has gone already (cancel).
// Whoever starts a call's work on a thread opens a CallScope for it (the RPC
// adapter for every unary call, the master link for each of its commands);
// waits deep below (a record lock, say) read it and end with the call
// instead of queueing work for a caller that has left. A thread with no
// scope works for no caller: its waits end by their own bounds only.
//
// Work queued for the call on another thread (a device's sequence on a lane)
// carries the call's state, not the scope: the state is shared, so it stays
// valid after the caller has left, and the task opens a scope of its own on
// it. Such a task sends nothing once the call has ended.
//
// Header-only, so the generated RPC adapters can open scopes without a
// library of ours.
namespace relvane::util::thread {

using CallClock = std::chrono::steady_clock;

// What a call holds of a budget (the bytes of its request), as one shared
// object whose end gives them back. The call holds it while it runs, and so
// does each request it has queued on a device link, until that request has
// left the gateway (written, dropped, or its link closed): bytes the call
// left behind stay counted. Null where nothing is counted.
using CallShare = std::shared_ptr<const void>;

class CallTurn;

// How a call stands.
enum class CallEnd : std::uint8_t {
  // Still wanted (or no call at all).
  kNone,
  // Its deadline has passed.
  kDeadline,
  // Its caller has cancelled it, or has gone.
  kCancelled,
};

// How long an answer of the RPC library's cancel test stands for the checks
// that read it (CallState::End). Asking is not free: the library's
// synchronous server looks at its completion queue each time (about 14 us),
// so a fan-out that looked before each of its 1,000 sends and waits spent
// most of its time asking. With this, a cancel is seen by such checks within
// this time of the test's turning true, and at most one ask per call is made
// in it, however many devices the call has. What must see the end at once (a
// grant about to be written, the watcher) asks through EndNow. A cheap test
// (a flag) is given no such time and is asked at every look.
inline constexpr std::chrono::milliseconds kCancelFresh{5};

// If a call found cancelled is this close to its deadline (or past it), it
// is taken as ended by its deadline. The RPC library counts a call past its
// deadline as cancelled; and a client whose own deadline passes cancels the
// call, which the server sees before its deadline: the server counts the
// client's time-out from the moment the call's headers arrived, later than
// the client did by the time they took.
inline constexpr std::chrono::milliseconds kDeadlineSlack{20};

// What every thread working for one call shares of it. The caller's own
// scope lets go of it when the caller leaves: from then on the call counts
// as cancelled, and nobody asks the caller's cancel test any more (it may
// look into the caller's RPC context, which goes with the caller).
//
// A call's end, once seen, is settled: every later look gets the same end,
// so a call ended by its deadline is reported as a deadline by every device
// and by its answer, even where the cancel test turns true after it.
class CallState {
 public:
  // `fresh`: how long an answer of `cancelled` stands (kCancelFresh for the
  // RPC library's test); zero asks it at every look.
  // `share`: what the call holds of a budget (see CallShare).
  CallState(CallClock::time_point start, CallClock::time_point deadline, std::function<bool()> cancelled,
            CallClock::duration fresh = {}, CallShare share = {})
      : start_(start), deadline_(deadline), fresh_(fresh), cancelled_(std::move(cancelled)), share_(std::move(share)) {}
  CallState(const CallState&) = delete;
  CallState& operator=(const CallState&) = delete;

  CallClock::time_point Start() const { return start_; }
  CallClock::time_point Deadline() const { return deadline_; }

  // How the call stands, from any thread: the deadline first (a call past
  // its deadline has ended by it), then the cancel test's last answer while
  // it is fresh, else the test asked now. With a fresh answer, costs an
  // atomic load and a clock read.
  CallEnd End(CallClock::time_point now = CallClock::now()) const {
    if (const auto e = Settled(); e != CallEnd::kNone) return e;
    if (deadline_ <= now) return Settle(CallEnd::kDeadline);
    if (fresh_ <= CallClock::duration::zero()) return Ask(now, true);
    if (Ticks(now) - askedAt_.load(std::memory_order_acquire) < Ticks(fresh_)) return CallEnd::kNone;
    return Ask(now, false);
  }
  // The same, with the cancel test asked now whatever the age of its last
  // answer (unless the end is known already).
  CallEnd EndNow(CallClock::time_point now = CallClock::now()) const {
    if (const auto e = Settled(); e != CallEnd::kNone) return e;
    if (deadline_ <= now) return Settle(CallEnd::kDeadline);
    return Ask(now, true);
  }
  // How the call stands as far as is known without asking the cancel test:
  // its end once anyone has seen it (a look through End or EndNow, the
  // watcher, the caller leaving), else its deadline. An atomic load and a
  // comparison with `now`: it never asks, waits or locks, so an I/O thread
  // may look (a link's writer does, before each request it writes).
  CallEnd Known(CallClock::time_point now) const {
    if (const auto e = Settled(); e != CallEnd::kNone) return e;
    if (deadline_ <= now) return Settle(CallEnd::kDeadline);
    return CallEnd::kNone;
  }
  // True once the call has ended by a cancel (or its caller has left).
  bool Cancelled() const { return End() == CallEnd::kCancelled; }

  // The caller has gone: whatever still works for it stops, whatever it
  // left waiting in a queue is taken out (see Track), and whatever waits
  // for it is woken. A call left after its deadline has ended by it. The
  // call lets go of its share then; requests of it still being written
  // keep theirs.
  void Leave() {
    std::function<bool()> gone;
    {
      std::lock_guard lock(mu_);
      left_ = true;
      gone.swap(cancelled_);
    }
    Settle(deadline_ <= CallClock::now() ? CallEnd::kDeadline : CallEnd::kCancelled);
    WithdrawQueued();
    Wake();
    DropKeptRequest();
  }

  // The call's share of a budget while it runs (see CallShare); null once
  // its caller has left.
  CallShare Share() const {
    std::lock_guard lock(queuedMu_);
    return share_;
  }
  // The call's decoded request, where whoever opened the call keeps it in
  // a shared object (the RPC adapter for a large request, the master link
  // for each command): what the call sends may then view the request's
  // bytes and hold that object, instead of copying them, and a link still
  // writing them after the call has returned keeps them valid. Published
  // before the call's work starts, as the address of the request (the
  // object the implementation is given), which is how a sender tells that
  // the bytes it has are the kept request's. The call lets go of it when
  // its caller leaves (what was made from it holds it on); null from then
  // on, and where nothing was kept.
  void KeepRequest(std::shared_ptr<const void> request) {
    std::lock_guard lock(keptMu_);
    if (!keptOver_) kept_ = std::move(request);
  }
  std::shared_ptr<const void> KeptRequest() const {
    std::lock_guard lock(keptMu_);
    return kept_;
  }

  // Work queued for the call elsewhere (a request in a device link's write
  // queue): withdrawn when the caller leaves, so that nothing of the call
  // stays queued past its end, also where no waiter is left to withdraw
  // it. False once the caller has left: the work is withdrawn by whoever
  // queued it. The list holds the work weakly and is pruned as it grows.
  bool Track(const std::shared_ptr<CallTurn>& turn);
  // Whether the call can be cancelled at all: only then does anything need
  // to watch for its cancel.
  bool Cancellable() const {
    std::lock_guard lock(mu_);
    return !left_ && static_cast<bool>(cancelled_);
  }

  // Waits on the call's end. A waiter adds a waker (it must not block: it
  // only tells the waiter to look again) for as long as it waits, and
  // removes it before it goes; once RemoveWaker has returned, the waker
  // never runs again. The wakers run when the caller leaves, and when
  // whoever watches the cancel test finds the call cancelled (see
  // call_watch.h); a deadline each waiter bounds its own wait with.
  using Waker = std::function<void()>;
  std::uint64_t AddWaker(Waker w) {
    std::lock_guard lock(wakeMu_);
    const auto id = ++lastWaker_;
    wakers_.emplace_back(id, std::move(w));
    return id;
  }
  void RemoveWaker(std::uint64_t id) {
    std::lock_guard lock(wakeMu_);
    std::erase_if(wakers_, [id](const auto& w) { return w.first == id; });
  }
  void Wake() {
    std::lock_guard lock(wakeMu_);
    for (auto& w : wakers_) w.second();
  }

 private:
  void WithdrawQueued();
  void DropKeptRequest() {
    std::shared_ptr<const void> kept;
    std::lock_guard lock(keptMu_);
    keptOver_ = true;
    kept.swap(kept_);
  }
  static std::int64_t Ticks(CallClock::time_point t) { return t.time_since_epoch().count(); }
  static std::int64_t Ticks(CallClock::duration d) { return d.count(); }
  CallEnd Settled() const { return static_cast<CallEnd>(end_.load(std::memory_order_acquire)); }
  // Records the end unless one is recorded already; gives the recorded one.
  CallEnd Settle(CallEnd e) const {
    auto expected = static_cast<std::uint8_t>(CallEnd::kNone);
    if (end_.compare_exchange_strong(expected, static_cast<std::uint8_t>(e), std::memory_order_acq_rel)) return e;
    return static_cast<CallEnd>(expected);
  }
  // Asks the cancel test. Not forced, an answer to a question that began
  // within `fresh_` of this look will do: when another thread is asking just
  // now, this look waits for its answer (the lock is held for that one
  // question, nothing else) and asks again itself only when that question
  // began too long before this look. So a look never takes a stale "not
  // ended" for an answer, however many threads look at once and however
  // long the thread asking is kept from running.
  CallEnd Ask(CallClock::time_point now, bool force) const {
    std::lock_guard lock(mu_);
    if (const auto e = Settled(); e != CallEnd::kNone) return e;
    if (!force && Ticks(now) - askedAt_.load(std::memory_order_relaxed) < Ticks(fresh_)) return CallEnd::kNone;
    // The answer stands from the moment the question began: it tells
    // nothing of a cancel that came while it was asked.
    const auto asking = CallClock::now();
    const bool cancelled = left_ || (cancelled_ && cancelled_());
    auto e = CallEnd::kNone;
    if (cancelled) {
      const auto asked = CallClock::now();
      e = Settle(asked + kDeadlineSlack >= deadline_ ? CallEnd::kDeadline : CallEnd::kCancelled);
    }
    // Settled first: a look that finds the answer fresh finds its end too.
    askedAt_.store(Ticks(asking), std::memory_order_release);
    return e;
  }

  const CallClock::time_point start_;
  const CallClock::time_point deadline_;
  const CallClock::duration fresh_;
  // The settled end (a CallEnd), kNone while the call is wanted.
  mutable std::atomic<std::uint8_t> end_{static_cast<std::uint8_t>(CallEnd::kNone)};
  // When the cancel test was last asked (steady clock ticks); never at first.
  mutable std::atomic<std::int64_t> askedAt_{std::numeric_limits<std::int64_t>::min() / 2};
  mutable std::mutex mu_;
  bool left_ = false;
  std::function<bool()> cancelled_;
  // Held while wakers run, so a waiter that has removed its own knows it
  // will not run again; never held while anyone waits.
  std::mutex wakeMu_;
  std::uint64_t lastWaker_ = 0;
  std::vector<std::pair<std::uint64_t, Waker>> wakers_;
  // The share and the work queued for the call; never held while either
  // is acted on.
  mutable std::mutex queuedMu_;
  CallShare share_;
  bool over_ = false;  // the caller has left: nothing more is tracked
  std::vector<std::weak_ptr<CallTurn>> queued_;
  std::size_t pruneAt_ = 64;
  // The kept request (see KeepRequest); never held while anything else is.
  mutable std::mutex keptMu_;
  std::shared_ptr<const void> kept_;
  bool keptOver_ = false;  // the caller has left: nothing more is kept
};
using CallStatePtr = std::shared_ptr<CallState>;

// Work queued for a call that another thread takes up in its turn (a request
// in a device link's write queue). When its turn comes the taker goes ahead
// only while the call is wanted; the call's waiter, once the call has ended,
// withdraws it (and so does the call itself as its caller leaves, for work
// made through Make). The two decide once, each without waiting for the
// other: the work is taken (and then done whole) or dropped, never both, and
// whoever comes second learns which. Work withdrawn leaves its queue at once
// (see OnWithdrawn), not when the taker would have come to it. Work with no
// call (the gateway's own) is dropped only when withdrawn.
class CallTurn {
 public:
  explicit CallTurn(CallStatePtr call) : call_(std::move(call)) {}
  CallTurn(const CallTurn&) = delete;
  CallTurn& operator=(const CallTurn&) = delete;

  // A turn tracked by its call (CallState::Track): the caller's leaving
  // withdraws it. Made after the caller has left, it is withdrawn at once.
  static std::shared_ptr<CallTurn> Make(CallStatePtr call) {
    auto turn = std::make_shared<CallTurn>(std::move(call));
    if (turn->call_ && !turn->call_->Track(turn)) {
      const auto end = turn->call_->Known(CallClock::now());
      turn->Withdraw(end == CallEnd::kNone ? CallEnd::kCancelled : end);
    }
    return turn;
  }

  // The call's share of a budget, for the work to hold until it is done or
  // dropped (see CallShare); null for work with no call.
  CallShare Share() const { return call_ ? call_->Share() : nullptr; }

  // The queue's side, once the work is in it: `leave` takes it out (its
  // bytes freed, its waiter told), and runs once, on the withdrawing
  // thread, when the work is withdrawn from now on; never when the taker
  // drops it at its turn (the taker has it then). False when the work has
  // been withdrawn already: the queue takes it out itself. `leave` must not
  // wait for anything but the queue's own lock.
  //
  // Decided from one look at the state, under the lock a withdrawal takes
  // before it runs the hook: a withdrawal that changes the state after the
  // look finds the hook in place and runs it; one before it is seen here.
  // (Two looks, one for "dropped" and one for "decided", let a withdrawal
  // fall between them: the hook was not kept, yet the queue was told it
  // would be, and the work stayed queued until the taker came to it.)
  bool OnWithdrawn(std::function<void()> leave) {
    std::lock_guard lock(leaveMu_);
    const auto s = state_.load(std::memory_order_acquire);
    if ((s & kDropped) != 0) return false;
    if (s == kWaiting) leave_ = std::move(leave);
    return true;
  }

  // The taker, as the work's turn comes: true when it goes ahead; false when
  // it is dropped, its call having ended as far as is known without asking
  // the cancel test (CallState::Known: no wait, no lock), or withdrawn.
  bool Take(CallClock::time_point now) {
    auto expected = kWaiting;
    if (call_) {
      if (const auto e = call_->Known(now); e != CallEnd::kNone) {
        state_.compare_exchange_strong(expected, Dropped(e), std::memory_order_acq_rel);
        return false;
      }
    }
    return state_.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel);
  }
  // The waiter, whose call has ended (or who gives the work up): true when
  // the work never goes ahead (dropped now, or before); false when it has
  // been taken.
  bool Withdraw(CallEnd end) {
    auto expected = kWaiting;
    if (state_.compare_exchange_strong(expected, Dropped(end), std::memory_order_acq_rel)) {
      std::function<void()> leave;
      {
        std::lock_guard lock(leaveMu_);
        leave.swap(leave_);
      }
      if (leave) leave();
      return true;
    }
    return expected != kTaken;
  }
  bool Taken() const { return state_.load(std::memory_order_acquire) == kTaken; }
  // Taken or dropped: nothing can change any more.
  bool Decided() const { return state_.load(std::memory_order_acquire) != kWaiting; }
  bool IsDropped() const { return (state_.load(std::memory_order_acquire) & kDropped) != 0; }
  // The call's end that dropped the work; kNone while it waits, once taken,
  // and when it was withdrawn for no end of its call.
  CallEnd DroppedBy() const {
    const auto s = state_.load(std::memory_order_acquire);
    return (s & kDropped) != 0 ? static_cast<CallEnd>(s & ~kDropped) : CallEnd::kNone;
  }

 private:
  static constexpr std::uint8_t kWaiting = 0;
  static constexpr std::uint8_t kTaken = 1;
  // Set in a dropped state, with the call's end (a CallEnd) beside it.
  static constexpr std::uint8_t kDropped = 0x10;
  static constexpr std::uint8_t Dropped(CallEnd e) { return kDropped | static_cast<std::uint8_t>(e); }

  const CallStatePtr call_;
  std::atomic<std::uint8_t> state_{kWaiting};
  std::mutex leaveMu_;
  std::function<void()> leave_;
};
using CallTurnPtr = std::shared_ptr<CallTurn>;

inline bool CallState::Track(const std::shared_ptr<CallTurn>& turn) {
  std::lock_guard lock(queuedMu_);
  if (over_) return false;
  if (queued_.size() >= pruneAt_) {
    // Work that is done, or taken, needs no withdrawing: a call that sends
    // thousands of requests in turn tracks only those still undecided.
    std::erase_if(queued_, [](const std::weak_ptr<CallTurn>& w) {
      const auto t = w.lock();
      return !t || t->Decided();
    });
    pruneAt_ = std::max<std::size_t>(64, 2 * queued_.size());
  }
  queued_.push_back(turn);
  return true;
}

inline void CallState::WithdrawQueued() {
  std::vector<std::weak_ptr<CallTurn>> queued;
  CallShare share;
  {
    std::lock_guard lock(queuedMu_);
    over_ = true;
    queued.swap(queued_);
    share.swap(share_);
  }
  const auto end = Settled();
  for (const auto& w : queued) {
    if (const auto t = w.lock()) t->Withdraw(end);
  }
  // The share goes last, after what the work held: what a request still
  // being written holds of it stays counted until it is done.
}

class CallScope;

namespace detail {
inline thread_local const CallScope* tCallScope = nullptr;
}  // namespace detail

class CallScope {
 public:
  // The caller's own scope. `cancelled` tells whether the caller has gone;
  // it may be asked from any thread while the scope lives, never after.
  // Without it the call is never cancelled. The deadline `max()` is none.
  // `fresh`: how long an answer of `cancelled` stands (kCancelFresh for a
  // test that costs, as the RPC library's does; zero asks it every time).
  // `share`: what the call holds of a budget (see CallShare), kept by the
  // call until it leaves and by each request it queues until that leaves.
  explicit CallScope(CallClock::time_point deadline, std::function<bool()> cancelled = {},
                     CallClock::duration fresh = {}, CallShare share = {})
      : state_(std::make_shared<CallState>(CallClock::now(), deadline, std::move(cancelled), fresh, std::move(share))),
        own_(true),
        outer_(detail::tCallScope) {
    detail::tCallScope = this;
  }
  // The scope of a task that works for the call of `state` on another
  // thread (or on the caller's, run as a task).
  struct ForTask {};
  CallScope(CallStatePtr state, ForTask) : state_(std::move(state)), own_(false), outer_(detail::tCallScope) {
    detail::tCallScope = this;
  }
  // The scope of work the gateway does for itself on a thread that works
  // for a call (the restore a replace cut short sends, nobody waiting): the
  // call's end does not reach it, and nothing it queues is dropped for one.
  struct Detached {};
  explicit CallScope(Detached)
      : CallScope(std::make_shared<CallState>(CallClock::now(), CallClock::time_point::max(), nullptr), ForTask{}) {}
  ~CallScope() {
    detail::tCallScope = outer_;
    if (own_) state_->Leave();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // When the call began: a bound of the gateway's own on the call's waits
  // counts from here, once for all of them.
  CallClock::time_point Start() const { return state_->Start(); }
  CallClock::time_point Deadline() const { return state_->Deadline(); }
  bool Cancelled() const { return state_->Cancelled(); }
  // True in a task working for the call (not in the caller's own scope).
  bool InTask() const { return !own_; }
  const CallStatePtr& State() const { return state_; }

  // The innermost scope of the calling thread, or null.
  static const CallScope* Current() { return detail::tCallScope; }

 private:
  CallStatePtr state_;
  bool own_;
  const CallScope* outer_;
};

// How the current call stands (CallState::End): kNone where there is no call.
inline CallEnd CurrentCallEnd(CallClock::time_point now = CallClock::now()) {
  const CallScope* s = CallScope::Current();
  if (s == nullptr) return CallEnd::kNone;
  return s->State()->End(now);
}

// The same with the cancel test asked now (CallState::EndNow).
inline CallEnd CurrentCallEndNow(CallClock::time_point now = CallClock::now()) {
  const CallScope* s = CallScope::Current();
  if (s == nullptr) return CallEnd::kNone;
  return s->State()->EndNow(now);
}

// The end of the current call when the thread runs a task for it; kNone on
// the caller's own thread and where there is no call. Whatever a task sends
// asks this first.
inline CallEnd CurrentTaskCallEnd() {
  const CallScope* s = CallScope::Current();
  if (s == nullptr || !s->InTask()) return CallEnd::kNone;
  return s->State()->End();
}

// The state of the current call, for work queued for it elsewhere; null on
// a thread with no call.
inline CallStatePtr CurrentCall() {
  const CallScope* s = CallScope::Current();
  return s == nullptr ? nullptr : s->State();
}

// When the current call began; `otherwise` on a thread with no call.
inline CallClock::time_point CurrentCallStart(CallClock::time_point otherwise) {
  const CallScope* s = CallScope::Current();
  return s == nullptr ? otherwise : s->Start();
}

// The deadline of the current call; max() when it has none.
inline CallClock::time_point CurrentCallDeadline() {
  const CallScope* s = CallScope::Current();
  return s == nullptr ? CallClock::time_point::max() : s->Deadline();
}

// What a device's work reports when its call has ended before it was done:
// CANCELLED or DEADLINE_EXCEEDED, naming the device. `end` is not kNone.
inline err::Error CallEndedError(CallEnd end, std::uint32_t deviceID) {
  if (end == CallEnd::kCancelled)
    return err::Error(fmt::format("Cancelled waiting for device {}", deviceID), err::Code::kCancelled);
  return err::Error(fmt::format("Deadline exceeded waiting for device {}", deviceID), err::Code::kDeadlineExceeded);
}

// A deadline on the system clock (as RPC libraries give it) on the steady
// clock; the system clock's max() and anything too far to convert is none.
inline CallClock::time_point FromSystemClock(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  if (t == system_clock::time_point::max()) return CallClock::time_point::max();
  const auto left = t - system_clock::now();
  // More than a year ahead is no deadline; it would only risk an overflow.
  if (left > hours(24 * 366)) return CallClock::time_point::max();
  return CallClock::now() + duration_cast<CallClock::duration>(std::max(left, system_clock::duration::zero()));
}

}  // namespace relvane::util::thread
