#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

// The bounds of the call a thread works for: the time its caller stops
// waiting (the deadline) and whether the caller has gone already (cancel).
// Whoever starts a call's work on a thread opens a CallScope for it (the RPC
// adapter for every unary call, the master link for each of its commands);
// waits deep below (a record lock, say) read it and end with the call
// instead of queueing work for a caller that has left. A thread with no
// scope works for no caller: its waits end by their own bounds only.
//
// Header-only, so the generated RPC adapters can open scopes without a
// library of ours.
namespace relvane::util::thread {

using CallClock = std::chrono::steady_clock;

class CallScope;

namespace detail {
inline thread_local const CallScope* tCallScope = nullptr;
}  // namespace detail

class CallScope {
 public:
  // `cancelled` tells whether the caller has gone; it is asked only on the
  // scope's own thread, while the scope lives. Without it the call is never
  // cancelled. The deadline `max()` is none.
  explicit CallScope(CallClock::time_point deadline, std::function<bool()> cancelled = {})
      : start_(CallClock::now()), deadline_(deadline), cancelled_(std::move(cancelled)), outer_(detail::tCallScope) {
    detail::tCallScope = this;
  }
  ~CallScope() { detail::tCallScope = outer_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // When the call began: a bound of the gateway's own on the call's waits
  // counts from here, once for all of them.
  CallClock::time_point Start() const { return start_; }
  CallClock::time_point Deadline() const { return deadline_; }
  bool Cancelled() const { return cancelled_ && cancelled_(); }

  // The innermost scope of the calling thread, or null.
  static const CallScope* Current() { return detail::tCallScope; }

 private:
  CallClock::time_point start_;
  CallClock::time_point deadline_;
  std::function<bool()> cancelled_;
  const CallScope* outer_;
};

// How the current call stands.
enum class CallEnd {
  // Still wanted (or no call at all).
  kNone,
  // Its deadline has passed.
  kDeadline,
  // Its caller has cancelled it.
  kCancelled,
};

inline CallEnd CurrentCallEnd(CallClock::time_point now = CallClock::now()) {
  const CallScope* s = CallScope::Current();
  if (s == nullptr) return CallEnd::kNone;
  if (s->Cancelled()) return CallEnd::kCancelled;
  if (s->Deadline() <= now) return CallEnd::kDeadline;
  return CallEnd::kNone;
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
