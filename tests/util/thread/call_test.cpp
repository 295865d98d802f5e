// How a call's end is seen: the deadline before the cancel test, the test's
// answer kept for a short while so that a call on many devices asks it a few
// times rather than once per device, and an end, once seen, settled for
// every later look.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "util/thread/call.h"

namespace relvane::util::thread {
namespace {

using namespace std::chrono_literals;

// The RPC library's cancel test, as the tests drive it: its answer, and how
// often it was asked.
struct CancelTest {
  std::atomic<bool> cancelled{false};
  std::atomic<int> asked{0};
  std::function<bool()> Fn() {
    return [this] {
      ++asked;
      return cancelled.load();
    };
  }
};

// What a call reports, by what happened to it and when it is looked at.
TEST(CallState, AnEndIsWhatItWasAndStaysSo) {
  struct Case {
    const char* name;
    // The deadline from the start; none when zero.
    std::chrono::milliseconds deadline;
    // The cancel test says yes from the first look on.
    bool cancelled;
    // Looked at this long after the start.
    std::chrono::milliseconds at;
    CallEnd want;
  };
  const Case cases[] = {
      {"wanted", 1000ms, false, 0ms, CallEnd::kNone},
      {"no deadline, never cancelled", 0ms, false, 100000ms, CallEnd::kNone},
      {"cancelled before its deadline", 1000ms, true, 0ms, CallEnd::kCancelled},
      {"past its deadline: the library calls it cancelled too", 100ms, true, 200ms, CallEnd::kDeadline},
      {"past its deadline, not cancelled", 100ms, false, 200ms, CallEnd::kDeadline},
      {"found cancelled within the slack before its deadline", 1ms, true, 0ms, CallEnd::kDeadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelTest test;
    test.cancelled = c.cancelled;
    const auto start = CallClock::now();
    CallState call(start, c.deadline.count() > 0 ? start + c.deadline : CallClock::time_point::max(), test.Fn());
    EXPECT_EQ(call.End(start + c.at), c.want);
    EXPECT_EQ(call.EndNow(start + c.at), c.want);
    if (c.want == CallEnd::kNone) continue;
    // Settled: the test turning back, or the deadline passing later, changes
    // nothing, and the test is not asked again.
    const int asked = test.asked;
    test.cancelled = !test.cancelled.load();
    EXPECT_EQ(call.End(start + c.at + 10s), c.want);
    EXPECT_EQ(call.EndNow(start + c.at + 10s), c.want);
    call.Leave();
    EXPECT_EQ(call.End(), c.want);
    EXPECT_EQ(test.asked, asked);
  }
}

// A cancel test that costs (the RPC library's) is asked at most once per
// kCancelFresh by End, whatever the number of looks, and at once by EndNow;
// a cheap one (a flag) at every look. A caller that leaves after its
// deadline has ended it by that deadline, one that leaves before it by a
// cancel.
TEST(CallState, TheCancelTestIsAskedOnAClock) {
  CancelTest test;
  const auto start = CallClock::now();
  CallState call(start, start + 1h, test.Fn(), kCancelFresh);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(call.End(start), CallEnd::kNone);
  EXPECT_EQ(test.asked, 1);
  test.cancelled = true;
  // Still the last answer while it is fresh...
  EXPECT_EQ(call.End(start + kCancelFresh / 2), CallEnd::kNone);
  EXPECT_EQ(test.asked, 1);
  // ...asked again once it is not, or when asked for afresh.
  EXPECT_EQ(call.End(CallClock::now() + kCancelFresh + 1ms), CallEnd::kCancelled);
  EXPECT_EQ(test.asked, 2);

  CancelTest other;
  CallState fresh(start, start + 1h, other.Fn(), kCancelFresh);
  EXPECT_EQ(fresh.End(start), CallEnd::kNone);
  other.cancelled = true;
  EXPECT_EQ(fresh.EndNow(start), CallEnd::kCancelled);
  EXPECT_EQ(other.asked, 2);

  CancelTest flag;
  CallState cheap(start, start + 1h, flag.Fn());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cheap.End(start), CallEnd::kNone);
  flag.cancelled = true;
  EXPECT_EQ(cheap.End(start), CallEnd::kCancelled);
  EXPECT_EQ(flag.asked, 4);

  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "left after its deadline" : "left before its deadline");
    const auto now = CallClock::now();
    CallState left(now, late ? now - 1ms : now + 1h, {});
    left.Leave();
    EXPECT_EQ(left.End(now), late ? CallEnd::kDeadline : CallEnd::kCancelled);
  }
}

}  // namespace
}  // namespace relvane::util::thread
