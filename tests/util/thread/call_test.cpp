// How a call's end is seen: the deadline before the cancel test, the test's
// answer kept for a short while so that a call on many devices asks it a few
// times rather than once per device, and an end, once seen, settled for
// every later look.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

// A look that finds the cancel test's answer past kCancelFresh while another
// thread is asking the test (and is kept from running meanwhile, as a
// descheduled thread is) never takes "not ended" for its answer: it waits for
// that one question and, when the question began too long before the look,
// asks again itself. So a cancel is seen within the bound however many
// threads look at the call. Counted, not timed: the asker is held inside the
// test while the others look; each look says how the call stands.
TEST(CallState, EveryLookSeesACancelWithinTheBoundHoweverManyThreadsLook) {
  struct Case {
    const char* name;
    // The held asker read the test before the cancel (its answer is "not
    // cancelled", and old by the time the others look).
    bool answerBeforeCancel;
    // Questions asked in all: the first look, the held one, and one more of
    // the others when the held answer was old.
    int asks;
  };
  const Case cases[] = {
      {"the held question's answer tells the cancel", false, 2},
      {"the held question's answer predates the cancel", true, 3},
  };
  constexpr int kLookers = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    bool release = false;
    std::atomic<bool> cancelled{false};
    std::atomic<int> asked{0};
    const auto start = CallClock::now();
    CallState call(
        start, start + 1h,
        [&] {
          const bool early = cancelled.load();
          if (++asked == 2) {
            std::unique_lock l(mu);
            held = true;
            cv.notify_all();
            cv.wait(l, [&] { return release; });
          }
          return c.answerBeforeCancel ? early : cancelled.load();
        },
        kCancelFresh);
    // A first answer, "not ended"; every later look is past its bound.
    ASSERT_EQ(call.End(start), CallEnd::kNone);
    const auto later = [] { return CallClock::now() + kCancelFresh + 1ms; };
    std::atomic<CallEnd> heldEnd{CallEnd::kNone};
    std::thread asker([&] { heldEnd = call.End(later()); });
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return held; });
    }
    cancelled = true;
    std::atomic<int> looked{0};
    std::atomic<int> notEnded{0};
    std::vector<std::thread> lookers;
    for (int i = 0; i < kLookers; ++i) {
      lookers.emplace_back([&] {
        if (call.End(later()) == CallEnd::kNone) ++notEnded;
        ++looked;
      });
    }
    // Given every chance to answer while the asker is held: a look that
    // does not wait for it answers at once.
    const auto until = CallClock::now() + 500ms;
    while (looked.load() < kLookers && CallClock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(notEnded.load(), 0) << "looks took the stale answer while the test was being asked";
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
    asker.join();
    for (auto& t : lookers) t.join();
    EXPECT_EQ(notEnded.load(), 0);
    EXPECT_EQ(looked.load(), kLookers);
    EXPECT_EQ(heldEnd.load(), c.answerBeforeCancel ? CallEnd::kNone : CallEnd::kCancelled);
    EXPECT_EQ(call.End(later()), CallEnd::kCancelled);
    EXPECT_EQ(asked.load(), c.asks) << "one question per bound, whatever the number of looks";
  }
}

// What a link's writer decides for a request of a call as its turn comes,
// and what the call's waiter learns: taken and then written whole, or
// dropped, never both. The writer's look asks no cancel test (an I/O thread
// never waits on one): it sees the end once it is settled, and the deadline
// by its clock.
TEST(CallTurn, TakenOrDroppedOnceWithoutAskingTheCancelTest) {
  struct Case {
    const char* name;
    // What happens to the call before the turn comes.
    enum class Before { kNothing, kCancelTestSaysYes, kCancelSeen, kDeadlinePassed, kWithdrawn, kNoCall } before;
    bool taken;
    CallEnd droppedBy;
  };
  using B = Case::Before;
  const Case cases[] = {
      {"wanted", B::kNothing, true, CallEnd::kNone},
      {"cancelled, not yet seen by anyone", B::kCancelTestSaysYes, true, CallEnd::kNone},
      {"cancelled and seen", B::kCancelSeen, false, CallEnd::kCancelled},
      {"past its deadline", B::kDeadlinePassed, false, CallEnd::kDeadline},
      {"withdrawn by its waiter", B::kWithdrawn, false, CallEnd::kCancelled},
      {"the gateway's own (no call)", B::kNoCall, true, CallEnd::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelTest test;
    const auto start = CallClock::now();
    auto call = std::make_shared<CallState>(start, start + 1h, test.Fn(), kCancelFresh);
    CallTurn turn(c.before == B::kNoCall ? nullptr : call);
    auto now = start;
    switch (c.before) {
      case B::kCancelTestSaysYes:
        test.cancelled = true;
        break;
      case B::kCancelSeen:
        test.cancelled = true;
        EXPECT_EQ(call->EndNow(), CallEnd::kCancelled);
        break;
      case B::kDeadlinePassed:
        now = start + 2h;
        break;
      case B::kWithdrawn:
        EXPECT_TRUE(turn.Withdraw(CallEnd::kCancelled));
        break;
      default:
        break;
    }
    const int asked = test.asked;
    EXPECT_EQ(turn.Take(now), c.taken);
    EXPECT_EQ(test.asked, asked) << "the writer asked the cancel test";
    EXPECT_EQ(turn.Taken(), c.taken);
    EXPECT_EQ(turn.IsDropped(), !c.taken);
    EXPECT_EQ(turn.DroppedBy(), c.droppedBy);
    // Whoever comes second learns the first one's decision.
    EXPECT_EQ(turn.Withdraw(CallEnd::kCancelled), !c.taken);
    if (!c.taken) {
      EXPECT_FALSE(turn.Take(now));
    }
    EXPECT_EQ(turn.Taken(), c.taken);
  }
}

// What a call queued elsewhere goes with it. As its caller leaves, each
// piece of work still waiting in its queue is withdrawn and taken out of it
// (the queue's hook runs once, on the leaving thread); work already taken
// stays and is done. The call's share of a budget goes back once the caller
// has left and the last piece of work holding it has let go. Work queued
// after the caller has left is withdrawn as it is made, and its queue takes
// it out itself; a waiter's withdrawal runs the hook once, never the taker's
// drop.
TEST(CallTurn, LeavingTakesQueuedWorkOutAndTheShareLastsAsLongAsItsHolders) {
  struct Counted {
    explicit Counted(int& gone) : gone(gone) {}
    ~Counted() { ++gone; }
    int& gone;
  };
  int gone = 0;
  std::optional<CallScope> scope;
  scope.emplace(CallClock::time_point::max(), nullptr, CallClock::duration{}, std::make_shared<const Counted>(gone));
  const CallStatePtr call = scope->State();
  auto waiting = CallTurn::Make(call);
  auto taken = CallTurn::Make(call);
  int left = 0;
  EXPECT_TRUE(waiting->OnWithdrawn([&left] { ++left; }));
  EXPECT_TRUE(taken->OnWithdrawn([&left] { left += 100; }));
  ASSERT_TRUE(taken->Take(CallClock::now()));
  CallShare beingWritten = taken->Share();
  EXPECT_TRUE(beingWritten);

  scope.reset();
  EXPECT_EQ(left, 1) << "the waiting work's hook ran once, the taken one's never";
  EXPECT_EQ(waiting->DroppedBy(), CallEnd::kCancelled);
  EXPECT_TRUE(taken->Taken());
  EXPECT_FALSE(call->Share()) << "the call let go of its share as its caller left";
  EXPECT_EQ(gone, 0) << "the share went back while work still held it";
  beingWritten.reset();
  EXPECT_EQ(gone, 1);

  auto late = CallTurn::Make(call);
  EXPECT_TRUE(late->IsDropped());
  EXPECT_FALSE(late->OnWithdrawn([&left] { left += 10; })) << "the queue takes late work out itself";
  EXPECT_EQ(left, 1);

  // With no call: only a withdrawal takes it out, once.
  for (const bool byTaker : {false, true}) {
    auto own = CallTurn::Make(nullptr);
    int out = 0;
    EXPECT_TRUE(own->OnWithdrawn([&out] { ++out; }));
    if (byTaker) {
      EXPECT_TRUE(own->Take(CallClock::now()));
      EXPECT_FALSE(own->Withdraw(CallEnd::kNone));
    } else {
      EXPECT_TRUE(own->Withdraw(CallEnd::kNone));
      EXPECT_TRUE(own->Withdraw(CallEnd::kNone));
    }
    EXPECT_EQ(out, byTaker ? 0 : 1);
  }
}

// Holds the thread back for about `n` steps, without sleeping (a race's
// sides are let go at a chosen distance from each other).
void Spin(int n) {
  // Each step loads and stores the count, which the compiler must keep.
  volatile int steps = 0;
  for (int i = 0; i < n; ++i) steps = steps + 1;
}

// A request's queueing and its call's end, raced: the queue registers its
// hook (OnWithdrawn, under its own lock, as a link's Send does) while another
// thread ends the call (Withdraw). Whatever the order, the request leaves
// the queue: OnWithdrawn answers false and the queue takes it out itself, or
// it answers true and the hook runs, once. Round after round for about a
// second: the two sides set off together, each held back by a delay, and
// the delays sweep over the time the registration takes, so that the end
// lands before, in and after every step of it.
TEST(CallTurn, AWithdrawalRacingTheQueueingIsNeverLost) {
  constexpr auto kFor = 1s;
  constexpr int kEnderSweep = 32;
  constexpr int kQueueSweep = 160;
  std::shared_ptr<CallTurn> turn;  // published with `inside`
  std::atomic<std::uint64_t> inside{0};  // the round whose queue side has set off
  std::atomic<std::uint64_t> withdrawn{0};  // the last round whose withdrawal is done
  std::atomic<bool> stop{false};
  std::thread ender([&] {
    std::uint64_t seen = 0;
    while (true) {
      std::uint64_t r;
      for (int spins = 0; (r = inside.load(std::memory_order_acquire)) == seen; ++spins) {
        if (stop.load(std::memory_order_acquire)) return;
        // On a machine with fewer cores than spinning threads, let the
        // other side run.
        if (spins > 1000) std::this_thread::yield();
      }
      seen = r;
      Spin(static_cast<int>(r % kEnderSweep));
      turn->Withdraw(CallEnd::kCancelled);
      withdrawn.store(r, std::memory_order_release);
    }
  });

  std::mutex queueMu;  // the queue's own lock
  std::uint64_t rounds = 0, lost = 0, twice = 0, takenOut = 0, hooked = 0;
  const auto until = std::chrono::steady_clock::now() + kFor;
  while (rounds % 256 != 0 || std::chrono::steady_clock::now() < until) {
    ++rounds;
    turn = std::make_shared<CallTurn>(nullptr);
    std::atomic<int> hookRan{0};
    bool registered;
    inside.store(rounds, std::memory_order_release);
    Spin(static_cast<int>((rounds / kEnderSweep) % kQueueSweep));
    {
      std::lock_guard lock(queueMu);
      registered = turn->OnWithdrawn([&hookRan, &queueMu] {
        std::lock_guard l(queueMu);
        hookRan.fetch_add(1, std::memory_order_acq_rel);
      });
    }
    for (int spins = 0; withdrawn.load(std::memory_order_acquire) != rounds; ++spins) {
      if (spins > 1000) std::this_thread::yield();
    }
    const int ran = hookRan.load(std::memory_order_acquire);
    if (registered) {
      ++hooked;
      if (ran == 0) ++lost;
      if (ran > 1) ++twice;
    } else {
      ++takenOut;
      if (ran != 0) ++twice;
    }
  }
  stop = true;
  ender.join();
  RecordProperty("rounds", static_cast<int>(rounds));
  std::printf("[ race ] %llu rounds: %llu taken out by the queue, %llu by the hook, %llu lost, %llu twice\n",
              static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(takenOut),
              static_cast<unsigned long long>(hooked - lost), static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(twice));
  EXPECT_EQ(lost, 0u) << "rounds whose request the queue kept, told it would be taken out by a hook that never ran";
  EXPECT_EQ(twice, 0u) << "rounds whose request was taken out twice";
}

}  // namespace
}  // namespace relvane::util::thread
