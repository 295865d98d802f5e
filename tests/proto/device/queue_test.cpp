#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "proto/device/queue.h"
#include "proto/device/task_pool.h"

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

}  // namespace
}  // namespace relvane::proto::device
