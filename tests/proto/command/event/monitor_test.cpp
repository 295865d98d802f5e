// The registry of real-time log channels: filters, full and disabled
// channels, the byte budget over all queues, the end of a deleted channel's
// queue, and the decoding of pushed notifications.

#include "proto/command/event/monitor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proto/command/event/event.h"
#include "proto/packet/cmd/cmd.h"
#include "tests/support/log_capture.h"

namespace relvane::proto::command::event {
namespace {

using namespace std::chrono_literals;
using data::EventCode;

EventPtr Ev(std::uint32_t device, std::uint16_t code, std::uint32_t id = 1) {
  auto e = std::make_shared<data::VL2EventWithTemperature>();
  e->Event.ID = id;
  e->Event.DeviceID = device;
  e->Event.Code = static_cast<EventCode>(code);
  return e;
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Everything queued now, without waiting.
std::vector<EventPtr> Drain(EventQueue& q) {
  std::vector<EventPtr> out;
  q.PopFor(0ms, out);
  return out;
}

TEST(LogChannels, DeviceAndCodeFilters) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> devices, codes;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> offered;
    std::size_t taken;
  };
  const Case cases[] = {
      {"devices 1 and 2", {1, 2}, {}, {{1, 0x1000}, {2, 0x1000}, {3, 0x1000}}, 2},
      {"every device", {}, {}, {{1, 0x1000}, {9, 0x1000}}, 2},
      {"main code 0x1000 takes 0x1000-0x10FF", {}, {0x1000}, {{1, 0x1000}, {1, 0x10FF}, {1, 0x1100}}, 2},
      {"an entry with a low byte takes nothing", {}, {0x1001}, {{1, 0x1001}, {1, 0x1000}}, 0},
      {"the widest code", {}, {0xFF00}, {{1, 0xFF42}, {1, 0x0042}}, 1},
      {"0x3201 passes 0x3200", {}, {0x3200}, {{1, 0x3201}}, 1},
      {"both filters", {4}, {0x5000}, {{4, 0x5000}, {4, 0x1000}, {5, 0x5000}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogChannels reg;
    auto id = reg.Make(c.devices, c.codes, 10);
    ASSERT_TRUE(id);
    auto q = reg.Start(*id);
    ASSERT_TRUE(q);
    for (auto [dev, code] : c.offered) reg.Send(Ev(dev, code));
    EXPECT_EQ(Drain(**q).size(), c.taken);
  }
}

TEST(LogChannels, OneEventSharedByEveryChannelThatTakesIt) {
  LogChannels reg;
  auto a = reg.Make({}, {}, 4), b = reg.Make({7}, {}, 4), c = reg.Make({8}, {}, 4);
  auto qa = reg.Start(*a), qb = reg.Start(*b), qc = reg.Start(*c);
  auto e = Ev(7, 0x1000);
  reg.Send(e);
  auto ga = Drain(**qa), gb = Drain(**qb);
  ASSERT_EQ(ga.size(), 1u);
  ASSERT_EQ(gb.size(), 1u);
  EXPECT_EQ(ga[0].get(), e.get());
  EXPECT_EQ(gb[0].get(), e.get());
  EXPECT_TRUE(Drain(**qc).empty());
}

// The drops of each queue, and the process-wide stage counts: every offer
// either queued or dropped, and what the readers took.
TEST(LogChannels, FullAndZeroSizedQueuesDropAndCount) {
  const auto before = GetRealtimeCounts();
  LogChannels reg;
  auto two = reg.Make({}, {}, 2), zero = reg.Make({}, {}, 0), other = reg.Make({}, {}, 8);
  auto q2 = reg.Start(*two), q0 = reg.Start(*zero), qo = reg.Start(*other);
  for (std::uint32_t i = 1; i <= 3; ++i) reg.Send(Ev(1, 0x1000, i));
  auto got = Drain(**q2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Event.ID, 1u);
  EXPECT_EQ(got[1]->Event.ID, 2u);
  EXPECT_EQ((*q2)->Dropped(), 1u);
  // Nothing ever reaches a queue of size 0, even while its reader waits.
  std::thread reader([&] {
    std::vector<EventPtr> out;
    EXPECT_EQ((*q0)->PopFor(300ms, out), EventQueue::Wait::kTimeout);
    EXPECT_TRUE(out.empty());
  });
  std::this_thread::sleep_for(50ms);
  reg.Send(Ev(1, 0x1000, 4));
  reader.join();
  EXPECT_EQ((*q0)->Dropped(), 4u);
  EXPECT_EQ(Drain(**qo).size(), 4u) << "the other channel is not affected";
  const auto after = GetRealtimeCounts();
  // Four events offered to three channels: the fourth still finds room in
  // the drained queue of two and is left there.
  EXPECT_EQ(after.queued - before.queued, 7u);
  EXPECT_EQ(after.dropped - before.dropped, 5u);
  EXPECT_EQ(after.taken - before.taken, 6u);
  EXPECT_EQ(after.received, before.received) << "counted where notifications are decoded, not here";
}

// A channel that keeps dropping (its reader does not read, or it is
// disabled) logs its first drop as it is, then at most a line per interval
// that counts what went since; each channel for itself.
TEST(LogChannels, DropsAreLoggedAFewLinesAtATime) {
  test::LogCapture log;
  LogChannels reg(200ms);
  auto full = reg.Make({}, {}, 1), off = reg.Make({}, {}, 8);
  ASSERT_TRUE(reg.Start(*full));
  const auto lines = [&](const std::string& text) {
    const auto all = log.Text();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  const auto fullLine = fmt::format("Monitoring queue for {} is full", *full);
  const auto offLine = fmt::format("Monitoring for {} is disabled", *off);
  for (std::uint32_t i = 1; i <= 101; ++i) reg.Send(Ev(1, 0x1000, i));  // the first fits
  EXPECT_EQ(lines(fullLine), 1u);
  EXPECT_EQ(lines(offLine), 1u);
  EXPECT_EQ(lines(" since the last warning)"), 0u);
  std::this_thread::sleep_for(250ms);
  reg.Send(Ev(1, 0x1000, 102));
  EXPECT_TRUE(log.Contains(fullLine + " (100 events dropped since the last warning)")) << log.Text();
  EXPECT_TRUE(log.Contains(offLine + " (101 events skipped since the last warning)")) << log.Text();
  for (std::uint32_t i = 103; i <= 200; ++i) reg.Send(Ev(1, 0x1000, i));
  EXPECT_EQ(lines(fullLine), 2u);
  EXPECT_EQ(lines(offLine), 2u);
}

// One budget over every queue: an entry is charged per queue that holds it,
// the event itself once however many queues share it. An event that does
// not fit is dropped for that channel with the full-queue warning; what a
// reader takes, a discarded queue held, and an event's last reference give
// their bytes back.
TEST(LogChannels, QueuedEventsAreChargedToOneBudgetAndGivenBack) {
  constexpr std::size_t E = kQueuedEventBytes, e = kQueuedEntryBytes;
  auto budget = std::make_shared<EventBudget>(2 * E + 4 * e);
  test::LogCapture log;
  LogChannels reg(10s, budget);
  auto a = reg.Make({}, {}, 100), b = reg.Make({}, {}, 100), other = reg.Make({42}, {}, 100);
  auto qa = reg.Start(*a), qb = reg.Start(*b), qo = reg.Start(*other);
  reg.Send(Ev(1, 0x1000, 1));
  EXPECT_EQ(budget->Held(), E + 2 * e) << "one event in two queues";
  reg.Send(Ev(1, 0x1000, 2));
  EXPECT_EQ(budget->Held(), 2 * E + 4 * e);
  reg.Send(Ev(1, 0x1000, 3));
  EXPECT_EQ(budget->Held(), 2 * E + 4 * e) << "the budget is spent: the third event is queued nowhere";
  EXPECT_EQ((*qa)->Dropped(), 1u);
  EXPECT_EQ((*qb)->Dropped(), 1u);
  EXPECT_EQ((*qo)->Dropped(), 0u) << "a channel that filters the event out loses nothing";
  EXPECT_TRUE(log.Contains(fmt::format("Monitoring queue for {} is full", *a))) << log.Text();
  EXPECT_TRUE(log.Contains(fmt::format("Monitoring queue for {} is full", *b))) << log.Text();

  auto taken = Drain(**qa);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(budget->Held(), 2 * E + 2 * e) << "taken entries go back; the events stay while b holds them";
  (*qb)->Discard();
  EXPECT_EQ(budget->Held(), 2 * E) << "the reader of a still holds both events";
  taken.clear();
  EXPECT_EQ(budget->Held(), 0u);

  // A deleted channel's queue keeps its events for its reader; the bytes go
  // back when the reader lets the queue go. A discarded queue takes nothing.
  reg.Send(Ev(1, 0x1000, 4));
  EXPECT_EQ(budget->Held(), E + e);
  ASSERT_TRUE(reg.Delete(*a));
  EXPECT_EQ(budget->Held(), E + e);
  qa->reset();
  EXPECT_EQ(budget->Held(), 0u);
  EXPECT_TRUE(Drain(**qb).empty());

  // Start-up sets the limit; what fits under it is taken.
  budget->SetLimit(E + e);
  reg.Send(Ev(42, 0x1000, 5));
  EXPECT_EQ(Drain(**qo).size(), 1u);
  EXPECT_EQ(budget->Held(), 0u);
}

// An event a channel's filters reject is nothing to it, whatever state the
// channel is in: not a drop, not a skip, not a warning. An unfiltered
// channel with no room beside them shows that the events were offered.
TEST(LogChannels, EventsAChannelFiltersOutAreNoDropsOfIt) {
  test::LogCapture log;
  const auto before = GetRealtimeCounts();
  LogChannels reg;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> devices, codes;
    std::int32_t size;
    bool start;
  };
  const Case cases[] = {
      {"size 0, a device that does not exist", {424242}, {}, 0, true},
      {"size 0, another code", {}, {0x5000}, 0, true},
      {"full, a device that does not exist", {424242}, {}, 1, true},
      {"disabled, a device that does not exist", {424242}, {}, 8, false},
  };
  std::vector<EventQueuePtr> queues;
  for (const auto& c : cases) {
    auto id = reg.Make(c.devices, c.codes, c.size);
    ASSERT_TRUE(id) << c.name;
    auto q = reg.Start(*id);
    ASSERT_TRUE(q) << c.name;
    if (c.size == 1) {
      ASSERT_EQ((*q)->TryPush(Ev(424242, 0x1000, 99)), EventQueue::Push::kQueued);
    }
    if (!c.start) {
      ASSERT_TRUE(reg.Stop(*id));
    }
    queues.push_back(*q);
  }
  auto none = reg.Make({}, {}, 0);
  auto qn = reg.Start(*none);
  for (std::uint32_t i = 1; i <= 5; ++i) reg.Send(Ev(1, 0x1000, i));
  for (std::size_t i = 0; i < queues.size(); ++i) EXPECT_EQ(queues[i]->Dropped(), 0u) << cases[i].name;
  EXPECT_EQ((*qn)->Dropped(), 5u);
  EXPECT_EQ(GetRealtimeCounts().dropped - before.dropped, 5u);
  EXPECT_EQ(countOf(log.Text(), " is full"), 1u) << log.Text();
  EXPECT_EQ(countOf(log.Text(), " is disabled"), 0u) << log.Text();
}

// A reader that takes what comes keeps every event beside 200 channels
// whose readers take nothing, each with a queue of the largest size: each
// of those stops at its share of the budget, whether the channels share
// their events or each sees events of its own. (First come, first served,
// the unread queues held the whole budget after about 1,250 events and the
// reader lost everything after.)
TEST(LogChannels, AReaderThatKeepsUpKeepsEveryEventBesideChannelsThatDoNot) {
  constexpr std::size_t kLimit = std::size_t{4} << 20;
  constexpr int kUnread = 200;
  const std::size_t share = FairShareEntries(kLimit, kUnread + 1);
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "events of their own" : "the same events");
    auto budget = std::make_shared<EventBudget>(kLimit);
    test::LogCapture log;
    LogChannels reg(10s, budget);
    std::vector<EventQueuePtr> unread;
    for (std::uint32_t d = 0; d < kUnread; ++d) {
      auto id = reg.Make(own ? std::vector<std::uint32_t>{d} : std::vector<std::uint32_t>{}, {}, kMaxQueueSize);
      unread.push_back(*reg.Start(*id));
    }
    auto reader = reg.Start(*reg.Make({}, {}, kMaxQueueSize));
    ASSERT_TRUE(reader);
    // Enough for every unread channel to fill its share several times over.
    const std::uint32_t events = static_cast<std::uint32_t>(share) * (own ? kUnread * 2 : 4);
    std::size_t got = 0;
    std::size_t peak = 0;
    for (std::uint32_t i = 1; i <= events; ++i) {
      reg.Send(Ev(i % kUnread, 0x1000, i));
      peak = std::max(peak, budget->Held());
      if (i % 16 == 0) got += Drain(**reader).size();
    }
    got += Drain(**reader).size();
    EXPECT_EQ(got, events);
    EXPECT_EQ((*reader)->Dropped(), 0u);
    for (const auto& q : unread) {
      EXPECT_EQ(q->Size(), share);
      EXPECT_GT(q->Dropped(), 0u);
    }
    EXPECT_LE(peak, kLimit);
  }
}

// A channel that filled its queue while it was alone holds more than its
// share once another channel opens. When what it holds leaves no room in
// the budget for the newcomer, its oldest entries go (its own drops) and
// the newcomer gets the event; it keeps its share, the newest events.
TEST(LogChannels, AChannelPastItsShareGivesWayToOneUnderIt) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  auto budget = std::make_shared<EventBudget>(kLimit);
  test::LogCapture log;
  LogChannels reg(10s, budget);
  auto first = reg.Start(*reg.Make({}, {}, kMaxQueueSize));
  const std::size_t alone = FairShareEntries(kLimit, 1);
  const auto sent = static_cast<std::uint32_t>(alone + 100);
  for (std::uint32_t i = 1; i <= sent; ++i) reg.Send(Ev(1, 0x1000, i));
  ASSERT_EQ((*first)->Size(), alone);
  EXPECT_EQ((*first)->Dropped(), 100u);
  EXPECT_GT(budget->Held() + kQueuedEventBytes + kQueuedEntryBytes, kLimit) << "the budget is spent";

  auto second = reg.Start(*reg.Make({2}, {}, kMaxQueueSize));
  const std::size_t half = FairShareEntries(kLimit, 2);
  reg.Send(Ev(2, 0x1000, sent + 1));
  auto got = Drain(**second);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Event.ID, sent + 1);
  auto kept = Drain(**first);
  ASSERT_EQ(kept.size(), half);
  EXPECT_EQ(kept.back()->Event.ID, alone);
  EXPECT_EQ(kept.front()->Event.ID, alone - half + 1) << "the oldest went";
  EXPECT_EQ((*first)->Dropped(), 100u + 1u + (alone - half));
  EXPECT_LE(budget->Held(), kLimit);
}

// What a reader took at its last take still counts against its share
// until it takes again: a reader stuck on what it took (its client reads
// nothing) holds no batch beside a queue that fills its share. The capacity
// the subscriber asked for counts only what is queued.
TEST(LogChannels, AReadersLastTakeCountsAgainstItsShareUntilItsNextTake) {
  EventQueue q(4);
  for (std::uint32_t i = 1; i <= 4; ++i) ASSERT_EQ(q.TryPush(Ev(1, 0x1000, i)), EventQueue::Push::kQueued);
  std::vector<EventPtr> out;
  ASSERT_EQ(q.PopFor(0ms, out, 3), EventQueue::Wait::kValue);
  EXPECT_EQ(q.Held(), 4u);
  EXPECT_FALSE(q.Full()) << "three places of four are free";
  EXPECT_TRUE(q.Full(4));
  EXPECT_EQ(q.TryPush(Ev(1, 0x1000, 5), 4), EventQueue::Push::kFull) << "a share of four, three held by the take";
  EXPECT_EQ(q.TryPush(Ev(1, 0x1000, 6), 5), EventQueue::Push::kQueued);
  out.clear();
  ASSERT_EQ(q.PopFor(0ms, out), EventQueue::Wait::kValue);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(q.Held(), 2u);
  EXPECT_EQ(q.PopFor(0ms, out), EventQueue::Wait::kTimeout);
  EXPECT_EQ(q.Held(), 0u);
  EXPECT_EQ(q.TryPush(Ev(1, 0x1000, 7), 1), EventQueue::Push::kQueued);
  q.Discard();
  EXPECT_EQ(q.Held(), 0u);
}

// A subscriber's end never waits for the events being offered: channels are
// made and deleted while links offer events to hundreds of channels without
// a pause. (With the registry's lock held across every offer, the links
// held it without a pause and a deletion waited for as long as they went on.)
TEST(LogChannels, ChannelsComeAndGoWhileLinksOfferEventsWithoutAPause) {
  auto budget = std::make_shared<EventBudget>(std::size_t{64} << 20);
  LogChannels reg(10s, budget);
  std::vector<std::uint32_t> quiet;
  for (int i = 0; i < 400; ++i) quiet.push_back(*reg.Make({}, {}, 0));
  for (auto id : quiet) ASSERT_TRUE(reg.Start(id));
  std::atomic<bool> stop{false};
  std::vector<std::thread> links;
  for (std::uint32_t link = 0; link < 4; ++link) {
    links.emplace_back([&, link] {
      for (std::uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) reg.Send(Ev(link, 0x1000, i));
    });
  }
  auto churn = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      auto id = reg.Make({}, {}, 16);
      if (!id || !reg.Start(*id) || !reg.Stop(*id) || !reg.Delete(*id)) return false;
    }
    return true;
  });
  const bool inTime = churn.wait_for(30s) == std::future_status::ready;
  stop.store(true);
  for (auto& t : links) t.join();
  ASSERT_TRUE(inTime) << "200 channels were not made and deleted within 30 s while events were offered";
  EXPECT_TRUE(churn.get());
  EXPECT_EQ(reg.Size(), quiet.size());
  EXPECT_EQ(budget->Held(), 0u) << "queues of size 0 hold nothing, and the deleted ones are gone";
}

TEST(LogChannels, DisabledChannelsTakeNothing) {
  LogChannels reg;
  auto id = reg.Make({}, {}, 8);
  ASSERT_TRUE(id);
  reg.Send(Ev(1, 0x1000, 1));  // before the start
  auto q = reg.Start(*id);
  reg.Send(Ev(1, 0x1000, 2));
  ASSERT_TRUE(reg.Stop(*id));
  reg.Send(Ev(1, 0x1000, 3));  // after the stop
  auto got = Drain(**q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Event.ID, 2u);
  ASSERT_TRUE(reg.Start(*id));
  reg.Send(Ev(1, 0x1000, 4));
  EXPECT_EQ(Drain(**q).size(), 1u);
}

TEST(LogChannels, DeleteEndsTheQueueAfterWhatItHolds) {
  LogChannels reg;
  auto id = reg.Make({}, {}, 8);
  auto q = reg.Start(*id);
  reg.Send(Ev(1, 0x1000, 1));
  reg.Send(Ev(1, 0x1000, 2));
  ASSERT_TRUE(reg.Delete(*id));
  EXPECT_EQ(reg.Size(), 0u);
  std::vector<EventPtr> out;
  EXPECT_EQ((*q)->PopFor(0ms, out, 1), EventQueue::Wait::kValue);
  EXPECT_EQ((*q)->PopFor(0ms, out), EventQueue::Wait::kValue);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ((*q)->PopFor(1s, out), EventQueue::Wait::kClosed) << "the end comes at once";
  reg.Send(Ev(1, 0x1000, 3));
  EXPECT_EQ(out.size(), 2u);

  const std::string gone = "Chan " + std::to_string(*id) + " does not exist";
  auto again = reg.Delete(*id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), gone);
  EXPECT_EQ(reg.Stop(*id).error().Text(), gone);
  EXPECT_EQ(reg.Start(*id).error().Text(), gone);
}

TEST(LogChannels, AWaitingReaderWakesForAnEventAndForTheEnd) {
  LogChannels reg;
  auto id = reg.Make({}, {}, 8);
  auto q = reg.Start(*id);
  std::vector<EventQueue::Wait> seen;
  std::thread reader([&] {
    for (;;) {
      std::vector<EventPtr> out;
      auto w = (*q)->PopFor(10s, out);
      seen.push_back(w);
      if (w == EventQueue::Wait::kClosed) return;
    }
  });
  std::this_thread::sleep_for(50ms);
  reg.Send(Ev(1, 0x1000));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(reg.Delete(*id));
  reader.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), EventQueue::Wait::kValue);
  EXPECT_EQ(seen.back(), EventQueue::Wait::kClosed);
}

// A reader that does not wait in a thread is woken by the link that feeds its
// empty queue, and its wake-up goes on into the stream's transport, which may
// be slow. Meanwhile the other links go on feeding the channels: the wake-up
// runs once the link holds none of the registry's locks, and the event that
// woke it is already queued.
TEST(LogChannels, AWakeUpHeldUpDoesNotHoldUpTheOtherLinks) {
  LogChannels reg;
  auto id = reg.Make({}, {}, 64);
  auto q = reg.Start(*id);
  std::vector<EventPtr> none;
  std::promise<void> woken, release;
  auto released = release.get_future().share();
  ASSERT_EQ((*q)->TakeOrNotify(none, 16,
                               [&woken, released] {
                                 woken.set_value();
                                 released.wait();
                               }),
            EventQueue::Wait::kTimeout);

  std::thread link([&] { reg.Send(Ev(1, 0x1000, 1)); });
  ASSERT_EQ(woken.get_future().wait_for(10s), std::future_status::ready);
  // The first link is inside the wake-up: a second one is not held up.
  auto other = std::async(std::launch::async, [&] { reg.Send(Ev(2, 0x1000, 2)); });
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready) << "a link waited for another link's wake-up";
  release.set_value();
  link.join();
  other.wait();
  std::vector<EventPtr> got;
  EXPECT_EQ((*q)->TakeOrNotify(got, 16, [] {}), EventQueue::Wait::kValue);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Event.ID, 1u);
  EXPECT_EQ(got[1]->Event.ID, 2u);
  (*q)->ForgetNotify();
  ASSERT_TRUE(reg.Delete(*id));
}

// An event code is 16 bits: a wider filter code would take the events of
// its low 16 bits, so no channel is made with one.
TEST(LogChannels, FilterCodesWiderThanAnEventCodeAreRefused) {
  LogChannels reg;
  for (std::uint32_t code : {0x11000u, 0xFFFF1000u, 0x10000u}) {
    auto id = reg.Make({}, {0x1000, code}, 10);
    ASSERT_FALSE(id) << code;
    EXPECT_EQ(id.error().Text(), fmt::format("Too large event code: {} > 65535", code));
  }
  EXPECT_EQ(reg.Size(), 0u);
  EXPECT_TRUE(CheckFilterCodes({0, 0xFFFF}));
}

TEST(LogChannels, QueueSizesAndUniqueIds) {
  LogChannels reg;
  auto neg = reg.Make({}, {}, -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "Invalid queue size: -1");
  auto big = reg.Make({}, {}, kMaxQueueSize + 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "Queue size 65537 is over the limit of 65536");
  auto max = reg.Make({}, {}, kMaxQueueSize);
  ASSERT_TRUE(max);
  auto q = reg.Start(*max);
  EXPECT_EQ((*q)->Capacity(), 65536u);
  EXPECT_EQ((*q)->Size(), 0u);
  std::set<std::uint32_t> ids{*max};
  for (int i = 0; i < 2000; ++i) ids.insert(*reg.Make({}, {}, 1));
  EXPECT_EQ(ids.size(), 2001u);
  EXPECT_EQ(reg.Size(), 2001u);
}

TEST(NotifyEvent, DecodedWithTheTemperatureOfTheHeader) {
  DefaultEventHandler h(command::exchange::GetAsyncCmdHandler());
  auto id = h.MakeLogChan({}, {}, 8);
  ASSERT_TRUE(id);
  auto q = h.StartRealtimeLog(*id);
  ASSERT_TRUE(q);
  auto packet = [](util::conv::Bytes payload, std::uint32_t param2) {
    return proto::packet::SimplePacket::New(9, 0, proto::packet::cmd::VL2_CMD_NOTIFY_EVENT, 0, param2,
                                            proto::packet::Payload(std::move(payload)));
  };
  data::VL2Event rec{.ID = 77, .DeviceID = 9, .Code = static_cast<EventCode>(0x1D00)};
  auto bytes = util::record::Encode(rec);

  const auto before = GetRealtimeCounts();
  auto st = h.HandleNotifyEvent(packet(util::conv::Bytes(bytes.begin(), bytes.end() - 1), 0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Invalid log record: unexpected EOF");
  st = h.HandleNotifyEvent(packet({}, 0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Invalid log record: EOF");
  EXPECT_TRUE(Drain(**q).empty());

  auto longer = bytes;
  longer.resize(60, 0xEE);
  ASSERT_TRUE(h.HandleNotifyEvent(packet(longer, 365)));
  auto got = Drain(**q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Event, rec);
  EXPECT_EQ(got[0]->Temperature, 365u);
  EXPECT_EQ(GetRealtimeCounts().received - before.received, 1u) << "records that do not decode are not counted";
  ASSERT_TRUE(h.StopRealtimeLog(*id));
  ASSERT_TRUE(h.DeleteLogChan(*id));
}

}  // namespace
}  // namespace relvane::proto::command::event
