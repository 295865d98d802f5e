#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <chrono>
#include <thread>

#include "proto/device/queue.h"
#include "proto/device/task_pool.h"
#include "proto/socket/io/worker_pool.h"
#include "util/thread/start.h"

namespace relvane::proto::device {
namespace {

using namespace std::chrono_literals;

TEST(OfferQueue, BoundedQueueRefusesWhenFullAndKeepsOrder) {
  OfferQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3)) << "a full queue drops the entry instead of waiting";
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_TRUE(q.TryPush(4));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 4);
}

TEST(OfferQueue, ZeroCapacityTakesOnlyWhileAReaderWaits) {
  OfferQueue<int> q(0);
  EXPECT_FALSE(q.TryPush(1)) << "nobody waits: the change is missed";

  std::atomic<int> got{-1};
  std::thread reader([&] { got = q.Pop().value_or(-2); });
  // Offer until the reader has started waiting; each refused offer is a miss.
  while (!q.TryPush(7)) std::this_thread::sleep_for(1ms);
  reader.join();
  EXPECT_EQ(got, 7);
  EXPECT_FALSE(q.TryPush(8));
}

TEST(OfferQueue, CloseWakesReadersAndRefusesLaterEntries) {
  OfferQueue<int> q(4);
  ASSERT_TRUE(q.TryPush(1));
  std::thread closer([&] { q.Close(); });
  closer.join();
  EXPECT_FALSE(q.TryPush(2));
  EXPECT_EQ(q.Pop(), 1) << "entries held before closing can still be read";
  EXPECT_EQ(q.Pop(), std::nullopt);

  OfferQueue<int> waiting(1);
  std::thread reader([&] { EXPECT_EQ(waiting.Pop(), std::nullopt); });
  std::this_thread::sleep_for(5ms);
  waiting.Close();
  reader.join();
}

TEST(OfferQueue, PopForTimesOutThenDelivers) {
  OfferQueue<int> q(1);
  int v = 0;
  EXPECT_EQ(q.PopFor(1ms, v), OfferQueue<int>::Wait::kTimeout);
  ASSERT_TRUE(q.TryPush(5));
  EXPECT_EQ(q.PopFor(1ms, v), OfferQueue<int>::Wait::kValue);
  EXPECT_EQ(v, 5);
  q.Close();
  EXPECT_EQ(q.PopFor(1ms, v), OfferQueue<int>::Wait::kClosed);
}

TEST(TaskPool, RunsEveryTaskOnABoundedNumberOfThreads) {
  TaskPool pool("test", 3);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(1ms);
      --running;
      ++done;
    }));
  }
  pool.Stop();
  EXPECT_EQ(done, 30);
  EXPECT_LE(peak, 3);
  EXPECT_FALSE(pool.Submit([] {})) << "a stopped pool takes no more work";
}

// Pools whose threads cannot all be started lose no task: a task waits whole
// for a thread there is, and where the pool has none at all the set-up pool
// runs it on its caller (its steps are short) while a worker pool refuses it
// whole, for its caller to handle as a full queue. Threads that could not be
// started are started later, once the system gives them.
TEST(TaskPool, ThreadsThatCannotBeStartedLoseNoTask) {
  struct Guard {
    ~Guard() { util::thread::SetStartFailure(nullptr); }
  } reset;
  std::atomic<bool> failing{true};
  util::thread::SetStartFailure([&] { return failing.load(); });
  const auto caller = std::this_thread::get_id();

  {
    TaskPool pool("set-up", 2);
    std::atomic<int> done{0};
    std::thread::id ranOn;
    ASSERT_TRUE(pool.Submit([&] {
      ranOn = std::this_thread::get_id();
      ++done;
    }));
    EXPECT_EQ(done.load(), 1) << "no thread at all: the caller runs the task";
    EXPECT_EQ(ranOn, caller);
    failing = false;
    ASSERT_TRUE(pool.Submit([&] {
      ranOn = std::this_thread::get_id();
      ++done;
    }));
    // With one thread there, a failed start leaves the next task queued for it.
    failing = true;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&] { ++done; }));
    pool.Stop();
    EXPECT_EQ(done.load(), 7);
    EXPECT_NE(ranOn, caller);
  }
  {
    failing = true;
    socket::io::WorkerPool pool(3, 16, "test");
    EXPECT_EQ(pool.Threads(), 0u);
    std::atomic<int> done{0};
    EXPECT_FALSE(pool.Submit([&] { ++done; })) << "a task no thread would take is refused, not queued";
    // The refusal says why: no thread, not a full queue.
    auto why = pool.Post([&] { ++done; });
    ASSERT_FALSE(why);
    EXPECT_EQ(why.error().GetCode(), util::err::Code::kUnavailable);
    EXPECT_NE(why.error().Text().find("Cannot start a thread"), std::string::npos) << why.error().Text();
    failing = false;
    ASSERT_TRUE(pool.Submit([&] { ++done; }));
    EXPECT_EQ(pool.Threads(), 1u);
    failing = true;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&] { ++done; }));
    pool.Stop();
    EXPECT_EQ(done.load(), 6);
  }
  {
    // A full queue is refused as such.
    failing = false;
    socket::io::WorkerPool pool(1, 1, "test");
    std::promise<void> go;
    auto gone = go.get_future().share();
    std::atomic<bool> taken{false};
    ASSERT_TRUE(pool.Post([&taken, gone] {
      taken = true;
      gone.wait();
    }));
    while (!taken) std::this_thread::yield();
    ASSERT_TRUE(pool.Post([] {}));
    auto why = pool.Post([] {});
    ASSERT_FALSE(why);
    EXPECT_EQ(why.error().GetCode(), util::err::Code::kResourceExhausted);
    EXPECT_EQ(why.error().Text(), "the queue is full");
    go.set_value();
    pool.Stop();
  }
}

}  // namespace
}  // namespace relvane::proto::device
