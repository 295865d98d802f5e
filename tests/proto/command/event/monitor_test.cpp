// The registry of real-time log channels: filters, full and disabled
// channels, the shared log of recent events within its budget, what an offer
// costs beside channels that cannot take it, the end of a deleted channel's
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
  EXPECT_EQ((*q2)->Size(), 1u) << "the fourth found room in the drained queue of two";
  const auto after = GetRealtimeCounts();
  // Four events offered to three channels: the fourth still finds room in
  // the drained queue of two and is left there.
  EXPECT_EQ(after.queued - before.queued, 7u);
  EXPECT_EQ(after.dropped - before.dropped, 5u);
  EXPECT_EQ(after.taken - before.taken, 6u);
  EXPECT_EQ(after.received, before.received) << "counted where notifications are decoded, not here";
}

// A channel that keeps dropping (its reader does not read, or it is
// disabled) logs a line when its drops are first settled, then at most a
// line per interval that counts what went since; each channel for itself.
// The drops of a reader that does not take are settled by the offers a few
// times a second; a disabled channel's are seen as the events come.
TEST(LogChannels, DropsAreLoggedAFewLinesAtATime) {
  test::LogCapture log;
  LogChannels reg(200ms);
  auto full = reg.Make({}, {}, 1), off = reg.Make({}, {}, 8);
  auto q = reg.Start(*full);
  ASSERT_TRUE(q);
  const auto lines = [&](const std::string& text) {
    const auto all = log.Text();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  const auto fullLine = fmt::format("Monitoring queue for {} is full", *full);
  const auto offLine = fmt::format("Monitoring for {} is disabled", *off);
  for (std::uint32_t i = 1; i <= 101; ++i) reg.Send(Ev(1, 0x1000, i));  // the first fits
  EXPECT_EQ((*q)->Dropped(), 100u);
  EXPECT_EQ(lines(fullLine), 1u);
  EXPECT_TRUE(log.Contains(fullLine + " (100 events dropped since the last warning)")) << log.Text();
  EXPECT_EQ(lines(offLine), 1u);
  for (std::uint32_t i = 102; i <= 150; ++i) reg.Send(Ev(1, 0x1000, i));
  EXPECT_EQ((*q)->Dropped(), 149u);
  EXPECT_EQ(lines(fullLine), 1u) << "within the interval";
  std::this_thread::sleep_for(250ms);
  // The offer settles the drops of the reader that does not take.
  reg.Send(Ev(1, 0x1000, 151));
  EXPECT_TRUE(log.Contains(fullLine + " (50 events dropped since the last warning)")) << log.Text();
  EXPECT_TRUE(log.Contains(offLine + " (150 events skipped since the last warning)")) << log.Text();
  for (std::uint32_t i = 152; i <= 200; ++i) reg.Send(Ev(1, 0x1000, i));
  EXPECT_EQ(lines(fullLine), 2u);
  EXPECT_EQ(lines(offLine), 2u);
}

// The log of recent events is bounded by the budget, in blocks: it keeps
// what some reader still needs, and past the budget its oldest block goes.
// A reader still behind that block counts what it missed as its own drops,
// exactly the events its filters accept; a reader that keeps up loses
// nothing; what nobody needs is given back at the next block.
TEST(LogChannels, TheLogKeepsWhatReadersNeedWithinTheBudget) {
  constexpr std::size_t kBlocks = 4;
  auto budget = std::make_shared<EventBudget>(kBlocks * kLogBlockBytes);
  test::LogCapture log;
  LogChannels reg(10s, budget);
  auto prompt = reg.Start(*reg.Make({}, {}, kMaxQueueSize));
  auto stuck = reg.Start(*reg.Make({}, {}, kMaxQueueSize));
  auto stuckOne = reg.Start(*reg.Make({1}, {}, kMaxQueueSize));
  auto stuckCode = reg.Start(*reg.Make({}, {0x2000}, kMaxQueueSize));
  const std::uint32_t events = 10 * kLogBlockEntries;
  std::size_t got = 0, peak = 0;
  std::uint32_t ofOne = 0, ofCode = 0;
  for (std::uint32_t i = 1; i <= events; ++i) {
    const std::uint32_t dev = i % 3;
    const std::uint16_t code = i % 5 == 0 ? 0x2001 : 0x1000;
    ofOne += dev == 1 ? 1 : 0;
    ofCode += code == 0x2001 ? 1 : 0;
    reg.Send(Ev(dev, code, i));
    peak = std::max(peak, budget->Held());
    if (i % 64 == 0) got += Drain(**prompt).size();
  }
  got += Drain(**prompt).size();
  EXPECT_EQ(got, events);
  EXPECT_EQ((*prompt)->Dropped(), 0u);
  EXPECT_LE(peak, kBlocks * kLogBlockBytes);
  // The stuck readers kept what the log still holds, and lost the rest.
  const std::size_t kept = (*stuck)->Size();
  EXPECT_GE(kept, (kBlocks - 1) * kLogBlockEntries);
  EXPECT_LE(kept, kBlocks * kLogBlockEntries);
  EXPECT_EQ(kept + (*stuck)->Dropped(), events);
  EXPECT_EQ((*stuckOne)->Size() + (*stuckOne)->Dropped(), ofOne) << "drops of device 1 only";
  EXPECT_GT((*stuckOne)->Dropped(), 0u);
  EXPECT_EQ((*stuckCode)->Size() + (*stuckCode)->Dropped(), ofCode) << "drops of main code 0x2000 only";
  auto first = Drain(**stuck);
  ASSERT_EQ(first.size(), kept);
  EXPECT_EQ(first.front()->Event.ID, events - kept + 1) << "the oldest went";
  EXPECT_EQ(first.back()->Event.ID, events);
  EXPECT_TRUE(log.Contains("is full (")) << log.Text();

  // Nobody needs the old blocks once the stuck readers have gone or read:
  // the next block gives them back.
  (*stuckOne)->Discard();
  Drain(**stuckCode);
  for (std::uint32_t i = 1; i <= kLogBlockEntries; ++i) {
    reg.Send(Ev(2, 0x1000, events + i));
    Drain(**prompt);
    Drain(**stuck);
  }
  EXPECT_LE(budget->Held(), 2 * kLogBlockBytes);
}

// The budget binds only when it is spent: a reader that falls behind while
// there is room keeps every event, however many other channels are open.
// (Held to an even share of the budget, each of 16 channels could fall 1/16
// of it behind.)
TEST(LogChannels, AReaderBehindKeepsItsEventsWhileTheBudgetHasRoom) {
  constexpr std::size_t kBlocks = 16;
  auto budget = std::make_shared<EventBudget>(kBlocks * kLogBlockBytes);
  LogChannels reg(10s, budget);
  std::vector<EventQueuePtr> others;
  for (int i = 0; i < 15; ++i) others.push_back(*reg.Start(*reg.Make({}, {}, kMaxQueueSize)));
  auto late = reg.Start(*reg.Make({}, {}, kMaxQueueSize));
  // Ten blocks behind: far past a 16th of the budget, within the whole.
  const std::uint32_t events = 10 * kLogBlockEntries;
  for (std::uint32_t i = 1; i <= events; ++i) {
    reg.Send(Ev(i % 20, 0x1000, i));
    if (i % 32 == 0)
      for (auto& q : others) Drain(*q);
  }
  auto got = Drain(**late);
  ASSERT_EQ(got.size(), events);
  EXPECT_EQ((*late)->Dropped(), 0u);
  for (std::uint32_t i = 0; i < events; ++i) ASSERT_EQ(got[i]->Event.ID, i + 1);
  EXPECT_LE(budget->Held(), kBlocks * kLogBlockBytes);
}

// What an offer costs does not depend on the channels that cannot take its
// event: beside 10 or 4,096 channels that are full (a queue of one, never
// read) or wait for a device that sends nothing, an offer looks at the same
// readers (the one that takes the event), and the passes that settle the
// drops of the full ones come a few times a second, not per event. Counted
// work, not time.
TEST(LogChannels, AnEventCostsTheSameBesideTenAndFourThousandFullChannels) {
  constexpr std::uint32_t kEvents = 20000;
  std::vector<LogChannels::Work> work;
  for (const std::size_t n : {std::size_t{10}, std::size_t{4096}}) {
    SCOPED_TRACE(n);
    LogChannels reg;
    std::vector<EventQueuePtr> full, idle;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 2 == 0) {
        full.push_back(*reg.Start(*reg.Make({}, {}, 1)));
      } else {
        idle.push_back(*reg.Start(*reg.Make({424242}, {}, 64)));
        std::vector<EventPtr> none;
        ASSERT_EQ(idle.back()->TakeOrNotify(none, 16, [] {}), EventQueue::Wait::kTimeout);
      }
    }
    auto reader = *reg.Start(*reg.Make({}, {}, kMaxQueueSize));
    const auto before = reg.OfferWork();
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t got = 0;
    std::vector<EventPtr> batch;
    for (std::uint32_t i = 1; i <= kEvents; ++i) {
      batch.clear();
      if (reader->TakeOrNotify(batch, 64, [] {}) == EventQueue::Wait::kValue) got += batch.size();
      reg.Send(Ev(1 + i % 20, 0x1000, i));
    }
    batch.clear();
    reader->PopFor(0ms, batch);
    got += batch.size();
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto after = reg.OfferWork();
    EXPECT_EQ(got, kEvents);
    work.push_back({after.readers - before.readers, after.disabled - before.disabled, after.passes - before.passes});
    EXPECT_LE(work.back().passes, static_cast<std::uint64_t>(secs / 0.25) + 2) << "passes come by time";
    for (auto& q : full) EXPECT_EQ(q->Dropped(), kEvents - 1 + 0u);
    for (auto& q : idle) EXPECT_EQ(q->Dropped(), 0u);
  }
  EXPECT_EQ(work[0].readers, work[1].readers) << "readers looked at by the offers";
  EXPECT_LE(work[1].readers, kEvents + 0u);
  EXPECT_EQ(work[0].disabled, 0u);
  EXPECT_EQ(work[1].disabled, 0u);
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
      {"full, with an event of its own device", {424243}, {}, 1, true},
      {"disabled, a device that does not exist", {424242}, {}, 8, false},
  };
  std::vector<EventQueuePtr> queues;
  for (const auto& c : cases) {
    auto id = reg.Make(c.devices, c.codes, c.size);
    ASSERT_TRUE(id) << c.name;
    auto q = reg.Start(*id);
    ASSERT_TRUE(q) << c.name;
    if (!c.start) {
      ASSERT_TRUE(reg.Stop(*id));
    }
    queues.push_back(*q);
  }
  // The queue of one is full with an event of its own device.
  reg.Send(Ev(424243, 0x1000, 99));
  auto none = reg.Make({}, {}, 0);
  auto qn = reg.Start(*none);
  for (std::uint32_t i = 1; i <= 5; ++i) reg.Send(Ev(1, 0x1000, i));
  for (std::size_t i = 0; i < queues.size(); ++i) EXPECT_EQ(queues[i]->Dropped(), 0u) << cases[i].name;
  EXPECT_EQ(queues[2]->Size(), 1u) << "the full one holds its own event";
  EXPECT_EQ((*qn)->Dropped(), 5u);
  EXPECT_EQ(GetRealtimeCounts().dropped - before.dropped, 5u);
  EXPECT_EQ(countOf(log.Text(), " is full"), 1u) << log.Text();
  EXPECT_EQ(countOf(log.Text(), " is disabled"), 0u) << log.Text();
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
  // The log gives back what nobody needs as it starts its next block.
  for (std::uint32_t i = 0; i < kLogBlockEntries; ++i) reg.Send(Ev(1, 0x1000, i));
  EXPECT_LE(budget->Held(), 2 * kLogBlockBytes) << "nobody needs what the log held";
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
