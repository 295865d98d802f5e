// The registry of real-time log channels: filters, full and disabled
// channels, the shared log of recent events within its budget, what an offer
// costs beside channels that cannot take it, the end of a deleted channel's
// queue, and the decoding of pushed notifications.

#include "proto/command/event/monitor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proto/command/event/event.h"
#include "proto/packet/cmd/cmd.h"
#include "tests/support/drop_lines.h"
#include "tests/support/gateway.h"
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
// times a second; a disabled channel's are seen as the events come. What a
// full channel's last line did not tell is told when the interval has
// passed, without another drop; what a disabled one skipped, when it is
// started again.
TEST(LogChannels, DropsAreLoggedAFewLinesAtATime) {
  test::LogCapture log;
  LogChannels reg(200ms);
  auto full = reg.Make({}, {}, 1), off = reg.Make({}, {}, 8);
  auto q = reg.Start(*full);
  ASSERT_TRUE(q);
  const auto lines = [&](const std::string& text) { return countOf(log.Text(), text); };
  const auto fullLine = fmt::format("Monitoring queue for {} is full", *full);
  const auto offLine = fmt::format("Monitoring for {} is disabled", *off);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint32_t i = 1; i <= 101; ++i) reg.Send(Ev(1, 0x1000, i));  // the first fits
  EXPECT_EQ((*q)->Dropped(), 100u);
  EXPECT_EQ(lines(fullLine), 1u);
  EXPECT_TRUE(log.Contains(fullLine + " (100 events dropped since the last warning)")) << log.Text();
  EXPECT_EQ(lines(offLine), 1u);
  for (std::uint32_t i = 102; i <= 150; ++i) reg.Send(Ev(1, 0x1000, i));
  EXPECT_EQ((*q)->Dropped(), 149u);
  if (std::chrono::steady_clock::now() - t0 < 150ms) {
    EXPECT_EQ(lines(fullLine), 1u) << "within the interval";
  }
  // No further event: the rest is told once the interval has passed.
  EXPECT_TRUE(log.WaitFor(fullLine + " (49 events dropped since the last warning)")) << log.Text();
  EXPECT_EQ(lines(fullLine), 2u);
  std::this_thread::sleep_for(250ms);
  reg.Send(Ev(1, 0x1000, 151));
  EXPECT_TRUE(log.Contains(offLine + " (150 events skipped since the last warning)")) << log.Text();
  for (std::uint32_t i = 152; i <= 160; ++i) reg.Send(Ev(1, 0x1000, i));
  ASSERT_TRUE(reg.Start(*off));
  EXPECT_TRUE(log.Contains(offLine + " (9 events skipped since the last warning)")) << log.Text();
  EXPECT_EQ(lines(offLine), 3u);
  EXPECT_EQ((*q)->Dropped(), 159u);
  // Its end tells the rest: 159 in all.
  ASSERT_TRUE(reg.Delete(*full));
  EXPECT_EQ(test::ToldIn(log.Text()).Of(std::to_string(*full)), 159u) << log.Text();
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

// A filter that needs more keys than the log keeps for one reader: 5,003
// devices (three of which send), alone or with a code, and a master's relay of
// 100 devices by 41 codes.
std::vector<std::uint32_t> ManyDevices() {
  std::vector<std::uint32_t> d{2, 4, 6};
  for (std::uint32_t i = 0; i < 5000; ++i) d.push_back(100000 + i);
  return d;
}
std::vector<std::uint32_t> RelayDevices() {
  std::vector<std::uint32_t> d{1, 3};
  for (std::uint32_t i = 0; i < 98; ++i) d.push_back(200000 + i);
  return d;
}
std::vector<std::uint32_t> RelayCodes() {
  std::vector<std::uint32_t> c;
  for (std::uint32_t m = 1; m <= 41; ++m) c.push_back(m << 8);
  return c;
}

// The i-th event of a run: six devices, four main codes (0x10, 0x20 and 0x05
// among the relay's 41, 0x30 not), with a low byte.
EventPtr Nth(std::uint32_t i) {
  static constexpr std::uint16_t kMains[] = {0x10, 0x20, 0x30, 0x05};
  const std::uint16_t code = static_cast<std::uint16_t>(kMains[(i / 6) % 4] << 8 | (i & 0xFF));
  return Ev(1 + i % 6, code, i);
}

bool Accepted(const std::vector<std::uint32_t>& devices, const std::vector<std::uint32_t>& codes, const EventPtr& e) {
  const auto code = data::Value(e->Event.Code) & 0xFF00u;
  return (devices.empty() || std::find(devices.begin(), devices.end(), e->Event.DeviceID) != devices.end()) &&
         (codes.empty() || std::find(codes.begin(), codes.end(), code) != codes.end());
}

// Every event a subscriber's filters accept and it did not get is told in
// its warnings, exactly once: subscribers of every kind of filter and two
// queue sizes read, pause while more events come than their queues or the
// log of recent events hold, read again, and end. The ids each got tell what
// it missed. (The rest of the drops after a channel's first line went
// untold, and a filter of more keys than a reader keeps counted every event
// that left the log as its drop, whatever its device or code.)
TEST(LogChannels, TheWarningsOfEachSubscriberAddUpToWhatItMissed) {
  test::LogCapture log;
  // The log holds 2,048 events at most: the large queues fall behind it.
  auto budget = std::make_shared<EventBudget>(4 * kLogBlockBytes);
  // Lines enough for each channel's own.
  auto warnings = std::make_shared<util::log::DropWarnings>(10s, 1000);
  LogChannels reg(10s, budget, warnings);
  struct Case {
    std::string name;
    std::vector<std::uint32_t> devices, codes;
  };
  const Case filters[] = {
      {"every event", {}, {}},
      {"devices 2 and 4", {2, 4}, {}},
      {"main code 0x2000", {}, {0x2000}},
      {"device 3, main codes 0x1000 and 0x0500", {3}, {0x1000, 0x0500}},
      {"5003 devices", ManyDevices(), {}},
      {"5003 devices, main code 0x1000", ManyDevices(), {0x1000}},
      {"100 devices by 41 main codes", RelayDevices(), RelayCodes()},
  };
  struct Sub {
    const Case* filter;
    std::int32_t size;
    std::uint32_t id;
    EventQueuePtr queue;
    std::vector<std::uint32_t> got;
  };
  std::vector<Sub> subs;
  for (const auto& f : filters) {
    for (std::int32_t size : {100, kMaxQueueSize}) {
      auto id = reg.Make(f.devices, f.codes, size);
      ASSERT_TRUE(id) << f.name;
      auto q = reg.Start(*id);
      ASSERT_TRUE(q) << f.name;
      subs.push_back({&f, size, *id, *q, {}});
    }
  }
  const auto drain = [&] {
    for (auto& s : subs) {
      for (const auto& e : Drain(*s.queue)) s.got.push_back(e->Event.ID);
    }
  };
  std::vector<EventPtr> sent;
  const auto send = [&](std::uint32_t n, bool reading) {
    for (std::uint32_t k = 0; k < n; ++k) {
      sent.push_back(Nth(static_cast<std::uint32_t>(sent.size()) + 1));
      reg.Send(sent.back());
      if (reading && k % 50 == 49) drain();
    }
    if (reading) drain();
  };
  send(600, true);
  // The pause, longer than the offers' pass: its drops are settled, and
  // first told, while it lasts.
  send(4000, false);
  std::this_thread::sleep_for(300ms);
  send(4000, false);
  drain();
  send(600, true);
  // The end, as a stream's: stopped, deleted, what the queue held taken.
  for (auto& s : subs) {
    ASSERT_TRUE(reg.Stop(s.id));
    ASSERT_TRUE(reg.Delete(s.id));
  }
  drain();

  const auto told = test::ToldIn(log.Text());
  EXPECT_EQ(told.sumLines, 0u);
  for (auto& s : subs) {
    SCOPED_TRACE(fmt::format("{}, queue size {}", s.filter->name, s.size));
    std::vector<std::uint32_t> accepted;
    for (const auto& e : sent) {
      if (Accepted(s.filter->devices, s.filter->codes, e)) accepted.push_back(e->Event.ID);
    }
    // What it got is what its filters accept, in order, with gaps.
    ASSERT_TRUE(std::is_sorted(s.got.begin(), s.got.end()));
    ASSERT_TRUE(std::includes(accepted.begin(), accepted.end(), s.got.begin(), s.got.end()));
    const std::uint64_t missed = accepted.size() - s.got.size();
    EXPECT_GT(missed, 0u) << "the pause costs every subscriber";
    EXPECT_EQ(s.queue->Dropped(), missed);
    EXPECT_EQ(told.Of(std::to_string(s.id)), missed) << log.Text();
  }
}

// A channel whose drops stop tells what its last line did not within an
// interval of that line, without another event: whatever its filters (a
// reader that does not take is settled by a last pass once the offers stop).
TEST(LogChannels, WhatIsLeftIsToldOnceTheDropsStop) {
  test::LogCapture log;
  LogChannels reg(300ms);
  const std::vector<std::vector<std::uint32_t>> filters = {{}, {2}, ManyDevices()};
  std::vector<std::uint32_t> ids;
  std::vector<EventQueuePtr> queues;
  for (const auto& f : filters) {
    ids.push_back(*reg.Make(f, {}, 1));
    queues.push_back(*reg.Start(ids.back()));
  }
  std::vector<std::uint64_t> expected(filters.size(), 0);
  for (std::uint32_t i = 1; i <= 600; ++i) {
    auto e = Nth(i);
    reg.Send(e);
    for (std::size_t k = 0; k < filters.size(); ++k) expected[k] += Accepted(filters[k], {}, e) ? 1 : 0;
    if (i == 300) std::this_thread::sleep_for(50ms);
  }
  // Each queue of one kept its first event.
  for (auto& n : expected) --n;
  const bool allTold = test::Eventually(
      [&] {
        const auto told = test::ToldIn(log.Text());
        for (std::size_t k = 0; k < ids.size(); ++k) {
          if (told.Of(std::to_string(ids[k])) != expected[k]) return false;
        }
        return true;
      },
      5s);
  EXPECT_TRUE(allTold) << log.Text();
  for (std::size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(queues[k]->Dropped(), expected[k]);
}

// The warnings of many stuck channels stay within a fixed rate for the
// registry as a whole: the first few lines of an interval are channels'
// own, the rest goes into one line with the sum; every drop is told once.
// (Each channel with a line of its own per interval wrote 1,000 lines an
// interval.) Sixty intervals of 50 ms stand for ten minutes of 10 s ones.
TEST(LogChannels, TheWarningsOfAThousandStuckChannelsStayWithinAFixedRate) {
  test::LogCapture log;
  constexpr auto kInterval = 50ms;
  std::vector<EventQueuePtr> stuck;
  std::uint64_t dropped = 0;
  {
    LogChannels reg(kInterval);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 1000; ++i) {
      ids.push_back(*reg.Make({}, {}, 1));
      stuck.push_back(*reg.Start(ids.back()));
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::uint32_t i = 0;
    while (std::chrono::steady_clock::now() - t0 < 60 * kInterval) {
      ++i;
      reg.Send(Ev(1 + i % 20, 0x1000, i));
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    const auto told = test::ToldIn(log.Text());
    const double intervals = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0) / kInterval;
    // The channels' own lines, and one sum per interval.
    EXPECT_LE(told.ownLines + told.sumLines, (util::log::kDropLinesPerInterval + 1) * (intervals + 2))
        << told.ownLines << " lines of channels and " << told.sumLines << " sums in " << intervals << " intervals";
    EXPECT_GT(told.sumLines, 0u);
    std::printf("1000 stuck channels, %.0f intervals: %zu lines of channels, %zu sums\n", intervals, told.ownLines,
                told.sumLines);
    for (auto id : ids) ASSERT_TRUE(reg.Delete(id));
    for (auto& q : stuck) dropped += q->Dropped();
  }
  // The last sums are written at the end of their interval, or when the
  // registry's warnings go with its last queue.
  stuck.clear();
  EXPECT_TRUE(test::Eventually([&] { return test::ToldIn(log.Text()).Total() == dropped; }, 5s))
      << test::ToldIn(log.Text()).Total() << " told of " << dropped;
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
