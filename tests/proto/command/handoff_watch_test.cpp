// The joined collector's wait for the next fragment: it watches the hand-off
// briefly before it sleeps. Whatever the timing, it must give every packet
// once and in order, and never wait past its deadline or after a close.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "proto/socket/queue/queue.h"
#include "proto/packet/packet.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::socket::queue::ReplyHandoff;
using Clock = std::chrono::steady_clock;

void Offer(ReplyHandoff& h, std::uint32_t n) { (void)h.Offer(proto::packet::SimplePacket::New(1, 0, {}, n, 0)); }

TEST(HandoffWatch, GivesEveryPacketOnceInOrder) {
  ReplyHandoff h;
  // Packets already there, some taken with a watch and some without.
  for (std::uint32_t n = 1; n <= 3; ++n) Offer(h, n);
  EXPECT_EQ(h.Take(Clock::now() + 1s, 200ms)->Header.Param1, 1u);
  EXPECT_EQ(h.Take(Clock::now())->Header.Param1, 2u);
  EXPECT_EQ(h.Take(Clock::now() + 1s, 200ms)->Header.Param1, 3u);

  // Packets that arrive while the waiter watches, and one after a pause
  // longer than the watch (the waiter sleeps and is woken).
  std::thread loop([&] {
    for (std::uint32_t n = 4; n <= 200; ++n) Offer(h, n);
    std::this_thread::sleep_for(30ms);
    Offer(h, 201);
  });
  for (std::uint32_t want = 4; want <= 201; ++want) {
    auto p = h.Take(Clock::now() + 2s, 1ms);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Header.Param1, want);
  }
  loop.join();
  EXPECT_FALSE(h.Take(Clock::now(), 1ms));
}

TEST(HandoffWatch, EndsAtTheDeadlineOrTheClose) {
  ReplyHandoff h;
  // A watch longer than the deadline ends with it.
  EXPECT_FALSE(h.Take(Clock::now() + 20ms, 10s));

  // A close while the waiter watches or sleeps ends the wait with nothing.
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    h.Close();
  });
  EXPECT_FALSE(h.Take(Clock::now() + 10s, 5ms));
  closer.join();
  Offer(h, 1);  // refused once closed
  EXPECT_FALSE(h.Take(Clock::now(), 1ms));
}

}  // namespace
}  // namespace relvane::test
