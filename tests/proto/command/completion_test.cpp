// The fan-out's single sleep: every exchange must be counted exactly once,
// whether its answer came before or after the fan-out started to listen.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/socket/queue/queue.h"
#include "proto/packet/packet.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::socket::queue::Completion;
using proto::socket::queue::ReplyHandoff;
using Clock = std::chrono::steady_clock;

void Reply(ReplyHandoff& h) { (void)h.Offer(proto::packet::SimplePacket::New(1, 0, {}, 0, 0)); }
void SendFails(ReplyHandoff& h) { h.SetSent(util::err::Fail("boom")); }
void SendOk(ReplyHandoff& h) { h.SetSent(util::err::Ok()); }
void Close(ReplyHandoff& h) { h.Close(); }

struct Case {
  std::string name;
  std::vector<std::function<void(ReplyHandoff&)>> before;  // before ReportTo
  std::vector<std::function<void(ReplyHandoff&)>> after;   // after ReportTo
  bool answered;
};

TEST(FanOutCompletion, CountsEveryAnswerOnce) {
  const std::vector<Case> cases = {
      {"reply before listening", {SendOk, Reply}, {}, true},
      {"reply after listening", {SendOk}, {Reply}, true},
      {"two replies count once", {}, {SendOk, Reply, Reply}, true},
      {"failed send before listening", {SendFails}, {}, true},
      {"failed send after listening", {}, {SendFails}, true},
      {"a closed wait", {}, {Close}, true},
      {"sent, no reply yet", {SendOk}, {}, false},
      {"nothing yet", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = std::make_shared<ReplyHandoff>();
    // Two exchanges: the other one is always answered, so the count tells
    // whether this one was counted, and counted only once.
    auto done = std::make_shared<Completion>(2);
    for (auto& f : c.before) f(*h);
    h->ReportTo(done);
    for (auto& f : c.after) f(*h);
    done->Arrive();
    EXPECT_EQ(done->WaitUntil(Clock::now() + (c.answered ? 2s : 50ms)), c.answered);
    // The packet stays with the hand-off for its own wait.
    if (c.name.starts_with("reply")) {
      EXPECT_TRUE(h->Take(Clock::now()).has_value());
    }
  }
}

TEST(FanOutCompletion, WakesTheWaiterFromAnotherThread) {
  constexpr int kExchanges = 200;
  std::vector<std::shared_ptr<ReplyHandoff>> hs;
  auto done = std::make_shared<Completion>(kExchanges);
  for (int i = 0; i < kExchanges; ++i) {
    hs.push_back(std::make_shared<ReplyHandoff>());
    hs.back()->ReportTo(done);
  }
  std::thread io([&] {
    for (auto& h : hs) Reply(*h);
  });
  EXPECT_TRUE(done->WaitUntil(Clock::now() + 10s));
  io.join();
  for (auto& h : hs) EXPECT_TRUE(h->Take(Clock::now()).has_value());
}

TEST(FanOutCompletion, RepliesAreTakenInArrivalOrder) {
  ReplyHandoff h;
  for (std::uint32_t p1 = 1; p1 <= 5; ++p1) (void)h.Offer(proto::packet::SimplePacket::New(1, 0, {}, p1, 0));
  std::uint32_t want = 1;
  auto p = h.Take(Clock::now());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.Param1, want++);
  (void)h.Offer(proto::packet::SimplePacket::New(1, 0, {}, 6, 0));
  while ((p = h.Take(Clock::now()))) EXPECT_EQ(p->Header.Param1, want++);
  EXPECT_EQ(want, 7u);
}

}  // namespace
}  // namespace relvane::test
