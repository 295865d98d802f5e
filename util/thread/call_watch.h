#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "util/thread/call.h"

// Waiting for a call's end at no cost while nothing happens. The RPC
// library's synchronous calls tell a cancel only when asked, so one thread
// asks, for every call that something waits on, every kCancelWatch, and
// wakes that call's waiters when it finds it cancelled; a caller that leaves
// wakes them at once. A waiter bounds its sleep by the call's deadline
// itself, so a deadline is met to the moment.
namespace relvane::util::thread {

// How often the watcher asks the cancel tests of the calls being waited on:
// a cancel is seen within this (plus the time to ask every waited-on call).
// Asking is not free (the RPC library's synchronous server looks at its
// completion queue each time), so not more often than the 100 ms within
// which a cancel must be seen needs.
inline constexpr std::chrono::milliseconds kCancelWatch{80};

// While one lives, `wake` runs when the call of `state` is cancelled or its
// caller leaves (not at its deadline). `wake` must not block: it tells the
// waiter to look again, nothing more. A null state (no call) is never woken.
class CallEndWait {
 public:
  CallEndWait(CallStatePtr state, CallState::Waker wake);
  ~CallEndWait();
  CallEndWait(const CallEndWait&) = delete;
  CallEndWait& operator=(const CallEndWait&) = delete;

  // The latest time at which the waiter must look at the call's end by
  // itself: the call's deadline, sooner only while no watcher thread could
  // be had (then every kCancelWatch).
  CallClock::time_point Until(CallClock::time_point now = CallClock::now()) const;

 private:
  CallStatePtr state_;
  std::uint64_t waker_ = 0;
  bool watched_ = false;
  bool polled_ = false;
};

// The calls the watcher looks at now (tests, diagnostics).
std::size_t WatchedCalls();

}  // namespace relvane::util::thread
