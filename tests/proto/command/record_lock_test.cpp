// The record locks: one per device and kind, handed over in arrival order,
// several taken as one request without deadlock, the table emptied as they
// go, and the waiting rules that keep pool threads off them.

#include "proto/command/lock/record_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "util/thread/call.h"
#include "util/thread/waits.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::command::lock::Held;
using proto::command::lock::Key;
using proto::command::lock::RecordKind;
using proto::command::lock::RecordLocks;

// Runs `f` on another thread; true when it ends within `within`.
template <typename F>
bool EndsWithin(F f, std::chrono::milliseconds within) {
  auto done = std::async(std::launch::async, std::move(f));
  return done.wait_for(within) == std::future_status::ready;
}

// Polls `pred` for up to 5 s.
bool Soon(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Who holds each lock, as the holders say: a second holder of one lock at
// once is an overlap.
struct Holders {
  std::mutex mu;
  std::map<std::uint64_t, int> count;
  std::atomic<int> overlaps{0};

  void Enter(const std::vector<Key>& keys, int delta) {
    std::lock_guard l(mu);
    for (const auto& k : keys) {
      auto& n = count[(std::uint64_t{k.deviceID} << 8) | static_cast<std::uint8_t>(k.kind)];
      n += delta;
      if (n > 1) ++overlaps;
    }
  }
};

// The keys in order, each once, as the table takes them.
void Unique(std::vector<Key>& keys) {
  std::sort(keys.begin(), keys.end(),
            [](const Key& a, const Key& b) { return std::pair(a.deviceID, a.kind) < std::pair(b.deviceID, b.kind); });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const Key& a, const Key& b) { return a.deviceID == b.deviceID && a.kind == b.kind; }),
             keys.end());
}

TEST(RecordLocks, OneLockPerDeviceAndKind) {
  RecordLocks locks;
  auto held = *locks.Lock(1, RecordKind::kUser);
  // Neither another kind of the device, nor the same kind of any other
  // device (ids that shared a slot in a striped table among them), waits.
  for (const Key other : {Key{1, RecordKind::kSystem}, Key{1, RecordKind::kFinger}, Key{2, RecordKind::kUser},
                          Key{65, RecordKind::kUser}, Key{129, RecordKind::kUser}, Key{1u << 24 | 1, RecordKind::kUser}}) {
    EXPECT_TRUE(EndsWithin([&] { (void)locks.Lock(other.deviceID, other.kind); }, 5s))
        << other.deviceID << "/" << static_cast<int>(other.kind);
  }
  // The same lock waits until it is released, from whichever thread.
  std::atomic<bool> got{false};
  auto waiter = std::async(std::launch::async, [&] {
    auto h = locks.Lock(1, RecordKind::kUser);
    got = h.has_value();
  });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(got);
  std::thread([h = std::move(held)]() mutable { h.Release(); }).join();
  EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(got);
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(RecordLocks, WaitersAreHandedTheLockInArrivalOrder) {
  RecordLocks locks;
  const Key key{7, RecordKind::kIP};
  auto first = *locks.Lock(std::span<const Key>(&key, 1));
  std::mutex mu;
  std::vector<int> order;
  std::vector<Held> granted(5);
  for (int i = 0; i < 5; ++i) {
    locks.LockAsync(std::span<const Key>(&key, 1), [&, i](Held h) {
      std::lock_guard l(mu);
      order.push_back(i);
      granted[static_cast<std::size_t>(i)] = std::move(h);
    });
  }
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(locks.Size(), 1u);
  first.Release();
  for (std::size_t i = 0; i < 5; ++i) {
    {
      std::lock_guard l(mu);
      ASSERT_EQ(order.size(), i + 1);
    }
    granted[i].Release();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(locks.Size(), 0u);
}

// Requests over several devices and kinds, given in any order, taken from
// many threads, blocking and not: every one is granted, no two holders of
// one lock overlap, and the table ends empty.
TEST(RecordLocks, OverlappingRequestsNeverDeadlock) {
  RecordLocks locks;
  constexpr int kThreads = 8;
  constexpr int kRounds = 1500;
  Holders holders;
  auto enter = [&](const std::vector<Key>& keys, int delta) { holders.Enter(keys, delta); };
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u);
      for (int r = 0; r < kRounds; ++r) {
        std::vector<Key> keys;
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) {
          keys.push_back(Key{static_cast<std::uint32_t>(rng() % 6),
                             static_cast<RecordKind>(1 + rng() % proto::command::lock::kAllKinds.size())});
        }
        // Duplicates name one lock once.
        Unique(keys);
        std::shuffle(keys.begin(), keys.end(), rng);
        if (r % 2 == 0) {
          auto h = locks.Lock(keys);
          ASSERT_TRUE(h.has_value()) << h.error().Text();
          enter(keys, 1);
          enter(keys, -1);
          ++granted;
        } else {
          // Granted on whichever thread releases; released from a thread of
          // its own, as a fan-out's device ends elsewhere.
          std::promise<void> done;
          auto doneF = done.get_future();
          locks.LockAsync(keys, [&, keys, p = std::move(done)](Held h) mutable {
            enter(keys, 1);
            std::thread([&, keys, h = std::move(h), p = std::move(p)]() mutable {
              enter(keys, -1);
              h.Release();
              ++granted;
              p.set_value();
            }).detach();
          });
          ASSERT_EQ(doneF.wait_for(30s), std::future_status::ready);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), kThreads * kRounds);
  EXPECT_EQ(holders.overlaps.load(), 0);
  EXPECT_EQ(locks.Size(), 0u);
}

// A blocked waiter gives up when its call's deadline passes, however far past
// the table's own bound, when its caller cancels, or, with neither, at the
// table's own bound; it leaves the queue and the lock passes to whoever
// waits behind it. A call that ended before it asked waits for nothing.
TEST(RecordLocks, EveryWaitEnds) {
  RecordLocks locks;
  locks.SetMaxWait(500ms);
  using util::err::Code;
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // 0: none; negative: passed already
    bool cancel;
    Code code;
    const char* text;
    std::chrono::milliseconds atLeast;  // the wait it gives before giving up
  };
  const Case cases[] = {
      {"deadline", 200ms, false, Code::kDeadlineExceeded, "Deadline exceeded waiting for device 1", 190ms},
      {"passed", -1ms, false, Code::kDeadlineExceeded, "Deadline exceeded waiting for device 1", 0ms},
      {"cancel", 0ms, true, Code::kCancelled, "Cancelled waiting for device 1", 140ms},
      {"bound", 0ms, false, Code::kUnavailable, "device 1 is busy with another write", 490ms},
      {"deadline past the bound", 1200ms, false, Code::kDeadlineExceeded, "Deadline exceeded waiting for device 1",
       1190ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = *locks.Lock(1, RecordKind::kUser);
    // One waits behind the one that gives up, with no end of its own nearby.
    std::atomic<bool> behindGot{false};
    Held behind;
    const Key key{1, RecordKind::kUser};
    locks.LockAsync(std::span<const Key>(&key, 1), [&](Held h) {
      behind = std::move(h);
      behindGot = true;
    });
    std::atomic<bool> cancelled{false};
    const auto begun = std::chrono::steady_clock::now();
    auto waiter = std::async(std::launch::async, [&] {
      util::thread::CallScope scope(
          c.deadline.count() == 0 ? util::thread::CallClock::time_point::max() : begun + c.deadline,
          [&] { return cancelled.load(); });
      return locks.Lock(1, RecordKind::kUser);
    });
    if (c.cancel) {
      std::this_thread::sleep_for(150ms);
      cancelled = true;
    }
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    auto r = waiter.get();
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(r.error().GetCode(), c.code);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(locks.Waiting(), 0u);
    holder.Release();
    EXPECT_TRUE(behindGot.load());
    behind.Release();
    EXPECT_EQ(locks.Size(), 0u);
  }
}

// A waiter whose call ends just as its grant comes (the holder lets go right
// after the caller cancelled, or as the deadline passes) never takes the
// locks: it answers the call's end and the locks go on to the next waiter
// at once, so nothing is written for a caller that has gone.
TEST(RecordLocks, AGrantForACallThatEndedGoesOn) {
  RecordLocks locks;
  locks.SetMaxWait(10s);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const bool byDeadline = round % 2 == 1;
    auto holder = *locks.Lock(1, RecordKind::kUser);
    std::atomic<bool> cancelled{false};
    std::atomic<bool> asked{false};
    const auto deadline = std::chrono::steady_clock::now() + (byDeadline ? 500ms : 10s);
    auto waiter = std::async(std::launch::async, [&] {
      util::thread::CallScope scope(deadline, [&] {
        asked = true;
        return cancelled.load();
      });
      return locks.Lock(1, RecordKind::kUser);
    });
    ASSERT_TRUE(Soon([&] { return locks.Waiting() == 1u && asked.load(); }));
    // Next in line behind the waiter, with no end of its own.
    std::atomic<bool> nextGot{false};
    Held next;
    const Key key{1, RecordKind::kUser};
    locks.LockAsync(std::span<const Key>(&key, 1), [&](Held h) {
      next = std::move(h);
      nextGot = true;
    });
    if (byDeadline) {
      std::this_thread::sleep_until(deadline);
    } else {
      // Vary where the cancel lands within the waiter's polling interval.
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
      cancelled = true;
    }
    holder.Release();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    auto r = waiter.get();
    ASSERT_FALSE(r.has_value()) << "the locks went to a call that had ended";
    EXPECT_EQ(r.error().GetCode(), byDeadline ? util::err::Code::kDeadlineExceeded : util::err::Code::kCancelled);
    EXPECT_TRUE(Soon([&] { return nextGot.load(); }));
    next.Release();
    EXPECT_EQ(locks.Size(), 0u);
  }
}

// The table's own bound holds a call without a deadline once, from the
// call's start over every wait it makes: a call that has waited for its
// bound elsewhere (a reset taking its locks again) waits no more, while a
// lock that is free is still taken.
TEST(RecordLocks, TheBoundCountsFromTheCallsStartOnce) {
  RecordLocks locks;
  locks.SetMaxWait(600ms);
  auto holder = *locks.Lock(1, RecordKind::kUser);
  auto call = std::async(std::launch::async, [&] {
    util::thread::CallScope scope(util::thread::CallClock::time_point::max());
    std::this_thread::sleep_for(300ms);
    const auto first = std::chrono::steady_clock::now();
    auto a = locks.Lock(1, RecordKind::kUser);
    const auto firstTook = std::chrono::steady_clock::now() - first;
    auto free = locks.Lock(2, RecordKind::kUser);
    const bool gotFree = free.has_value();
    if (free) free->Release();
    const auto second = std::chrono::steady_clock::now();
    auto b = locks.Lock(1, RecordKind::kUser);
    const auto secondTook = std::chrono::steady_clock::now() - second;
    return std::tuple(a.has_value() ? util::err::Code::kFailure : a.error().GetCode(), firstTook, gotFree,
                      b.has_value() ? util::err::Code::kFailure : b.error().GetCode(), secondTook);
  });
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto [a, firstTook, gotFree, b, secondTook] = call.get();
  EXPECT_EQ(a, util::err::Code::kUnavailable);
  EXPECT_GE(firstTook, 250ms);
  EXPECT_LT(firstTook, 500ms) << "the bound counted from the wait, not from the call's start";
  EXPECT_TRUE(gotFree);
  EXPECT_EQ(b, util::err::Code::kUnavailable);
  EXPECT_LT(secondTook, 100ms);
  holder.Release();
  EXPECT_EQ(locks.Size(), 0u);
}

// Blocked waiters are bounded per device and in all: one past a bound is
// refused at once, naming the device, while other devices still wait as
// usual; a request that finds its locks free is never refused.
TEST(RecordLocks, BlockedWaitersAreBounded) {
  RecordLocks locks;
  locks.SetMaxWait(10s);
  locks.SetWaitLimits({.perDevice = 2, .total = 3});
  // Held without this thread counting as a holder: it asks again below.
  const auto take = [&](Key key) {
    Held out;
    locks.LockAsync(std::span<const Key>(&key, 1), [&](Held h) { out = std::move(h); });
    return out;
  };
  auto h1 = take({1, RecordKind::kUser});
  auto h2 = take({2, RecordKind::kUser});
  ASSERT_FALSE(h1.Empty());
  ASSERT_FALSE(h2.Empty());
  // Each waiter gives its lock back at once, so they never wait for each other.
  std::vector<std::future<bool>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return locks.Lock(1, RecordKind::kUser).has_value(); }));
  }
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && locks.Waiting() < 2; ++i) std::this_thread::sleep_for(10ms);
    return locks.Waiting() == 2;
  }());
  // The device's bound: refused at once, its queue untouched.
  auto refused = locks.Lock(1, RecordKind::kUser);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "Too many calls wait for device 1");
  EXPECT_EQ(refused.error().GetCode(), util::err::Code::kResourceExhausted);
  // A free lock needs no wait, whatever the count.
  EXPECT_TRUE(locks.Lock(1, RecordKind::kFinger).has_value());
  // Another device waits as usual, up to the bound over all devices.
  waiting.push_back(std::async(std::launch::async, [&] { return locks.Lock(2, RecordKind::kUser).has_value(); }));
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && locks.Waiting() < 3; ++i) std::this_thread::sleep_for(10ms);
    return locks.Waiting() == 3;
  }());
  auto overall = locks.Lock(2, RecordKind::kUser);
  ASSERT_FALSE(overall.has_value());
  EXPECT_EQ(overall.error().GetCode(), util::err::Code::kResourceExhausted);
  h1.Release();
  h2.Release();
  for (auto& w : waiting) EXPECT_TRUE(w.get());
  EXPECT_EQ(locks.Waiting(), 0u);
  EXPECT_EQ(locks.Size(), 0u);
}

// Requests withdrawn at random moments, while holders hand locks on from
// other threads: a request is granted or withdrawn, never both; no two
// holders of one lock overlap; nothing is left behind.
TEST(RecordLocks, WithdrawingRacesNoHandOver) {
  RecordLocks locks;
  constexpr int kThreads = 8;
  constexpr int kRounds = 800;
  Holders holders;
  std::atomic<int> both{0};
  std::atomic<int> live{0};
  auto enter = [&](const std::vector<Key>& keys, int delta) { holders.Enter(keys, delta); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 104729u + 1u);
      for (int r = 0; r < kRounds; ++r) {
        std::vector<Key> keys;
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i) {
          keys.push_back(Key{static_cast<std::uint32_t>(rng() % 3),
                             static_cast<RecordKind>(1 + rng() % 2)});
        }
        // Duplicates name one lock once.
        Unique(keys);
        auto state = std::make_shared<std::atomic<int>>(0);  // 1 granted
        auto pending = locks.LockAsync(keys, [&, keys, state](Held h) {
          state->store(1);
          enter(keys, 1);
          ++live;
          std::thread([&, keys, h = std::move(h)]() mutable {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            enter(keys, -1);
            h.Release();
            --live;
          }).detach();
        });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
        if (pending.Withdraw()) {
          // Withdrawn: its `granted` must never run, now or later.
          std::this_thread::sleep_for(std::chrono::microseconds(20));
          if (state->load() == 1) ++both;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Detached holders finish their short holds.
  for (int i = 0; i < 1000 && live.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(live.load(), 0);
  EXPECT_EQ(both.load(), 0);
  EXPECT_EQ(holders.overlaps.load(), 0);
  EXPECT_EQ(locks.Size(), 0u);
}

// A pool thread that would wait for a record lock, and a thread that asks
// for more locks while it holds some, break the rules that keep the gateway
// from wedging itself: with the checks on, the process stops there.
TEST(RecordLocksDeathTest, WaitingRulesAreEnforced) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        util::thread::SetStrictWaits(true);
        std::thread([] {
          util::thread::MarkPoolThread("sequence");
          RecordLocks locks;
          (void)locks.Lock(1, RecordKind::kUser);
        }).join();
      },
      "A thread of the sequence pool waits for a record lock");
  EXPECT_DEATH(
      {
        util::thread::SetStrictWaits(true);
        RecordLocks locks;
        auto first = locks.Lock(1, RecordKind::kUser);
        (void)locks.Lock(2, RecordKind::kUser);
      },
      "holds record locks waits for more");
}

}  // namespace
}  // namespace relvane::test
