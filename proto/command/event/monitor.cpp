#include "proto/command/event/monitor.h"

#include <algorithm>
#include <bitset>
#include <set>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/log/log.h"
#include "util/thread/start.h"

namespace relvane::proto::command::event {

using util::err::Fail;
using util::err::Result;
using util::err::Status;

// ---------------------------------------------------------------- counts

namespace {

// One cache line each: the I/O threads bump the first three, the readers
// the last.
struct Counters {
  alignas(64) std::atomic<std::uint64_t> received{0};
  alignas(64) std::atomic<std::uint64_t> queued{0};
  alignas(64) std::atomic<std::uint64_t> dropped{0};
  alignas(64) std::atomic<std::uint64_t> taken{0};
};

Counters& counters() {
  static Counters c;
  return c;
}

}  // namespace

RealtimeCounts GetRealtimeCounts() {
  auto& c = counters();
  return {c.received.load(std::memory_order_relaxed), c.queued.load(std::memory_order_relaxed),
          c.dropped.load(std::memory_order_relaxed), c.taken.load(std::memory_order_relaxed)};
}

void CountReceivedEvent() { counters().received.fetch_add(1, std::memory_order_relaxed); }

void StartRealtimeCountReport() {
  if (std::getenv("RELVANE_EVENT_STAGES") == nullptr) return;
  util::thread::Job report = [] {
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    RealtimeCounts last = GetRealtimeCounts();
    for (;;) {
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
      const RealtimeCounts now = GetRealtimeCounts();
      std::fprintf(stderr, "event stages: t=%lld received=%llu queued=%llu dropped=%llu taken=%llu held_bytes=%zu\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(next - start).count()),
                   static_cast<unsigned long long>(now.received - last.received),
                   static_cast<unsigned long long>(now.queued - last.queued),
                   static_cast<unsigned long long>(now.dropped - last.dropped),
                   static_cast<unsigned long long>(now.taken - last.taken), QueuedEventBudget()->Held());
      std::fflush(stderr);
      last = now;
    }
  };
  // A diagnostic: without a thread for it, the gateway runs without it.
  if (auto st = util::thread::StartDetached(report); !st) util::log::Warn(st.error().Text());
}

// ---------------------------------------------------------------- budget

bool EventBudget::TryTake(std::size_t n) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held + n > limit_.load(std::memory_order_relaxed)) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void EventBudget::Give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

const std::shared_ptr<EventBudget>& QueuedEventBudget() {
  static const auto* budget = new std::shared_ptr<EventBudget>(std::make_shared<EventBudget>(kDefaultQueuedEventBytes));
  return *budget;
}

// ---------------------------------------------------------------- the shared log

namespace {

using Clock = std::chrono::steady_clock;

// A reader whose filters would need more keys than this is woken by a
// coarser key (its devices, its codes, or every event) and tries its filters
// on what it reads. Its drops of events gone from the log are counted by the
// log's counts of the events of each device and main code, kept while such a
// reader is registered: one count per event, whatever the number of readers.
constexpr std::size_t kMaxKeys = 4096;
// The stretches of the log a queue holds, at most: a reader that takes a few
// events at a time from a full queue makes a stretch per take. Past this
// the queue counts as full.
constexpr std::size_t kMaxRanges = 1024;
// How often an offer settles the drops of the readers that do not take.
constexpr Clock::duration kPassInterval = std::chrono::milliseconds(250);
constexpr std::uint64_t kNowhere = UINT64_MAX;

std::uint64_t DeviceKey(std::uint32_t d) { return d; }
std::uint64_t PairKey(std::uint32_t d, std::uint8_t main) {
  return (std::uint64_t{1} << 63) | (std::uint64_t{d} << 8) | main;
}

std::uint8_t MainOf(const data::VL2Event& e) { return static_cast<std::uint8_t>(data::Value(e.Code) >> 8); }

constexpr Clock::time_point kNever = Clock::time_point::max();

// The sums of the drop warnings, past the few lines of their own that the
// channels write together in an interval.
const util::log::DropKind kFullQueues{
    +[](std::uint64_t channels) {
      return channels == 1 ? std::string("Monitoring queue of 1 channel is full")
                           : fmt::format("Monitoring queues of {} channels are full", channels);
    },
    "events dropped"};
const util::log::DropKind kDisabledChannels{
    +[](std::uint64_t channels) {
      return channels == 1 ? std::string("Monitoring for 1 channel is disabled")
                           : fmt::format("Monitoring for {} channels is disabled", channels);
    },
    "events skipped"};

}  // namespace

struct Node;

// The readers waiting for the events of one key, and (for the keys a reader
// names) how many such events the log has taken since the key was first
// named: a reader's drops of events gone from the log are told by these.
struct Bucket {
  std::uint64_t count = 0;
  std::vector<Node*> waiters;
  std::size_t refs = 0;
};

// A reader's place in the list of one bucket, linked while it waits.
struct Node {
  Reader* reader = nullptr;
  Bucket* bucket = nullptr;
  std::uint64_t key = 0;
  bool keyed = false;  // in SharedLog::keyed, dropped with its last reference
  bool linked = false;
  std::size_t index = 0;
};

// Admitted events of a queue: those its filters accept in [from, to), count
// of them.
struct Range {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t count = 0;
};

// A channel's reader, under the log's lock.
struct Reader {
  std::uint32_t id = 0;
  bool allDevices = true;
  bool allCodes = true;
  std::vector<std::uint32_t> devices;  // sorted, unique
  std::bitset<256> codes;              // main codes
  bool exact = true;                   // its keys are its filters
  std::vector<Node> nodes;             // never resized once made
  std::size_t capacity = 0;

  bool enabled = false;
  bool closed = false;
  // Everything before `decided` has been admitted or dropped; matchedAt is
  // what its keys counted then, and pairsAt (a reader that is not exact)
  // what the log's counts of the devices and main codes it accepts were.
  std::uint64_t decided = 0;
  std::uint64_t matchedAt = 0;
  std::uint64_t pairsAt = 0;
  // Woken at `wokeAt`: nothing it accepts came between `decided` and there.
  bool woke = false;
  std::uint64_t wokeAt = 0;
  std::deque<Range> ranges;
  std::uint64_t pending = 0;  // the counts of ranges together

  bool waiting = false;
  bool blocking = false;  // waits in PopFor, on cv
  std::function<void()> wake;
  std::condition_variable cv;

  std::uint64_t holdAt = kNowhere;  // its key in SharedLog::holding
  bool listed = false;
  std::size_t listIndex = 0;

  // Its drops, and those told (in a line of its own or in a sum). A line
  // of its own comes at most once per interval, from `nextLog` on; what is
  // left untold then is told at `dueAt` (in SharedLog::due), or at its end.
  std::uint64_t dropped = 0;
  std::uint64_t told = 0;
  Clock::time_point nextLog{};
  bool lined = false;
  std::uint64_t mark = 0;  // the warnings' own
  Clock::time_point dueAt = kNever;

  bool Unfiltered() const { return allDevices && allCodes; }
  bool Accepts(std::uint32_t device, std::uint8_t main) const {
    return (allDevices || std::binary_search(devices.begin(), devices.end(), device)) &&
           (allCodes || codes.test(main));
  }
  bool Matches(const LogEntry& e) const { return Accepts(e.device, e.main); }
  std::uint64_t Room() const {
    if (ranges.size() >= kMaxRanges) return 0;
    return pending >= capacity ? 0 : capacity - pending;
  }
};

// What one pass under the log's lock leaves to do once the lock is let go.
struct Aftermath {
  std::vector<std::function<void()>> wakes;
  std::vector<std::string> lines;
  std::vector<std::unique_ptr<std::array<LogEntry, kLogBlockEntries>>> blocks;
  std::uint64_t admitted = 0;
  std::uint64_t dropped = 0;
  std::uint64_t taken = 0;

  void Finish() {
    auto& c = counters();
    if (admitted > 0) c.queued.fetch_add(admitted, std::memory_order_relaxed);
    if (dropped > 0) c.dropped.fetch_add(dropped, std::memory_order_relaxed);
    if (taken > 0) c.taken.fetch_add(taken, std::memory_order_relaxed);
    for (const auto& l : lines) util::log::Warn(l);
    blocks.clear();
    for (auto& w : wakes) w();
  }
};

// The log is a source of the drop warnings: their thread calls it back to
// settle and tell the drops of the readers that do not take once the offers
// have stopped, and what a reader has not told when its line's time comes.
struct SharedLog final : util::log::DropWarnings::Source {
  using Block = std::array<LogEntry, kLogBlockEntries>;
  static constexpr std::uint64_t B = kLogBlockEntries;

  SharedLog(std::shared_ptr<EventBudget> b, Clock::duration interval, std::shared_ptr<util::log::DropWarnings> w)
      : budget(std::move(b)),
        logInterval(interval),
        passInterval(std::min(interval, kPassInterval)),
        warnings(std::move(w)) {}
  ~SharedLog() override {
    if (budget) budget->Give(blocks.size() * kLogBlockBytes);
  }

  std::mutex mu;
  const std::shared_ptr<EventBudget> budget;
  const Clock::duration logInterval;
  const Clock::duration passInterval;
  const std::shared_ptr<util::log::DropWarnings> warnings;
  std::weak_ptr<SharedLog> self;
  std::deque<std::unique_ptr<Block>> blocks;
  std::uint64_t first = 0;  // the oldest entry kept
  std::uint64_t end = 0;    // the next entry's place
  Bucket any;
  std::array<Bucket, 256> byCode;
  std::unordered_map<std::uint64_t, Bucket> keyed;
  // The readers that still need entries, by the oldest they need: the log
  // keeps no block before the first of them.
  std::set<std::pair<std::uint64_t, Reader*>> holding;
  std::vector<Reader*> readers;
  Clock::time_point nextPass{};
  std::uint64_t passEnd = 0;  // `end` at the last pass
  bool passBusy = false;      // the last pass met readers that do not wait
  // The events of each device and main code, while a reader that is not
  // exact is registered: of the devices some reader names (by a key of its
  // device, or among the devices of a reader with more than kMaxKeys, in
  // `wide` with the number of such readers). So what a device sends that
  // nobody names costs nothing here, and the counts are bounded by the
  // readers' filters.
  std::size_t inexact = 0;
  std::unordered_map<std::uint64_t, std::uint64_t> pairs;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> wide;  // by device
  // Readers with drops to settle or tell later, by when.
  std::set<std::pair<Clock::time_point, Reader*>> due;
  Clock::time_point askedAt = kNever;  // the call asked of the warnings

  std::atomic<std::uint64_t> workReaders{0};
  std::atomic<std::uint64_t> workPasses{0};

  const LogEntry& At(std::uint64_t s) const { return (*blocks[s / B - first / B])[s % B]; }

  std::uint64_t SumKeys(const Reader& r) const {
    std::uint64_t n = 0;
    for (const auto& node : r.nodes) n += node.bucket->count;
    return n;
  }

  // The events the log has taken of the devices and main codes a reader
  // that is not exact accepts: by the counts seen, or by its filters,
  // whichever are fewer.
  std::uint64_t SumPairs(const Reader& r) const {
    std::uint64_t n = 0;
    const std::size_t mains = r.allCodes ? 256 : r.codes.count();
    if (pairs.size() <= r.devices.size() * mains) {
      for (const auto& [key, count] : pairs) {
        if (r.Accepts(static_cast<std::uint32_t>(key >> 8), static_cast<std::uint8_t>(key & 0xFF))) n += count;
      }
      return n;
    }
    for (auto d : r.devices) {
      for (std::size_t c = 0; c < 256; ++c) {
        if (!r.allCodes && !r.codes.test(c)) continue;
        if (auto it = pairs.find(PairKey(d, static_cast<std::uint8_t>(c))); it != pairs.end()) n += it->second;
      }
    }
    return n;
  }

  std::uint64_t MatchesIn(const Reader& r, std::uint64_t a, std::uint64_t b) const {
    a = std::max(a, first);
    if (a >= b) return 0;
    if (r.Unfiltered()) return b - a;
    std::uint64_t n = 0;
    for (std::uint64_t s = a; s < b; ++s) n += r.Matches(At(s)) ? 1 : 0;
    return n;
  }

  // ---- readers

  void Register(Reader& r) {
    for (auto& node : r.nodes) {
      if (node.keyed) node.bucket = &keyed[node.key];
      ++node.bucket->refs;
    }
    if (!r.exact) ++inexact;
    if (Wide(r)) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
      merged.reserve(wide.size() + r.devices.size());
      auto w = wide.begin();
      for (auto d : r.devices) {
        while (w != wide.end() && w->first < d) merged.push_back(*w++);
        if (w != wide.end() && w->first == d) {
          merged.emplace_back(d, w++->second + 1);
        } else {
          merged.emplace_back(d, 1);
        }
      }
      merged.insert(merged.end(), w, wide.end());
      wide.swap(merged);
    }
    r.listed = true;
    r.listIndex = readers.size();
    readers.push_back(&r);
  }

  void Unlink(Reader& r) {
    for (auto& node : r.nodes) {
      if (!node.linked) continue;
      auto& w = node.bucket->waiters;
      w[node.index] = w.back();
      w[node.index]->index = node.index;
      w.pop_back();
      node.linked = false;
    }
  }

  void Unregister(Reader& r, Aftermath& out) {
    Unlink(r);
    SetHold(r, kNowhere);
    Tell(r, out, true);
    Unschedule(r);
    const bool counted = r.listed && !r.exact;
    if (r.listed) {
      readers[r.listIndex] = readers.back();
      readers[r.listIndex]->listIndex = r.listIndex;
      readers.pop_back();
      r.listed = false;
      if (Wide(r)) {
        auto d = r.devices.begin();
        std::erase_if(wide, [&](auto& w) {
          while (d != r.devices.end() && *d < w.first) ++d;
          return d != r.devices.end() && *d == w.first && --w.second == 0;
        });
      }
    }
    for (auto& node : r.nodes) {
      if (--node.bucket->refs == 0 && node.keyed) keyed.erase(node.key);
      node.bucket = nullptr;
    }
    r.nodes.clear();
    if (counted && --inexact == 0) {
      pairs.clear();
    } else if (counted) {
      // The counts of the devices nobody names any more go.
      std::erase_if(pairs, [&](const auto& p) { return !Named(static_cast<std::uint32_t>(p.first >> 8)); });
    }
  }

  static bool Wide(const Reader& r) { return !r.exact && r.devices.size() > kMaxKeys; }

  bool Named(std::uint32_t device) const {
    if (keyed.contains(DeviceKey(device))) return true;
    auto it = std::lower_bound(wide.begin(), wide.end(), device, [](const auto& w, std::uint32_t d) { return w.first < d; });
    return it != wide.end() && it->first == device;
  }

  void SetHold(Reader& r, std::uint64_t at) {
    if (r.holdAt == at) return;
    if (r.holdAt != kNowhere) holding.erase({r.holdAt, &r});
    r.holdAt = at;
    if (at != kNowhere) holding.insert({at, &r});
  }

  // The oldest entry the reader still needs, if any.
  void Hold(Reader& r) {
    std::uint64_t at = kNowhere;
    if (!r.ranges.empty()) {
      at = r.ranges.front().from;
    } else if (r.enabled && !r.closed && !r.waiting && r.Room() > 0) {
      // What comes next may be admitted. A full queue admits nothing that
      // comes before its reader takes, and its drops are counted by its
      // keys (or, for an unfiltered one, by the places in the log).
      at = r.woke ? std::max(r.wokeAt, r.decided) : r.decided;
    }
    SetHold(r, at);
  }

  void Drops(Reader& r, std::uint64_t n, Aftermath& out) {
    if (n == 0) return;
    r.dropped += n;
    out.dropped += n;
    Tell(r, out, false);
  }

  // Tells what the reader lost since its last line: now when its interval
  // allows a line (or at its end, `last`), else when its line's time comes,
  // on the warnings' thread. Past the few lines of the gateway's interval
  // the count goes into the sum of the full queues.
  void Tell(Reader& r, Aftermath& out, bool last) {
    const std::uint64_t untold = r.dropped - r.told;
    if (untold == 0) return;
    if (!util::log::Enabled(util::log::Level::Warn)) {
      r.told = r.dropped;
      return;
    }
    const auto now = Clock::now();
    if (!last && r.lined && now < r.nextLog) {
      Schedule(r, r.nextLog);
      return;
    }
    r.told = r.dropped;
    r.lined = true;
    r.nextLog = now + logInterval;
    Unschedule(r);
    if (warnings && !warnings->Line(kFullQueues, untold, r.mark, now)) return;
    out.lines.push_back(
        util::log::DropText(fmt::format("Monitoring queue for {} is full", r.id), untold, "events dropped"));
  }

  // The earliest asked is kept; its call asks again for what is left.
  void Schedule(Reader& r, Clock::time_point at) {
    if (r.dueAt <= at) return;
    Unschedule(r);
    r.dueAt = at;
    due.insert({at, &r});
    Ask(at);
  }

  void Unschedule(Reader& r) {
    if (r.dueAt == kNever) return;
    due.erase({r.dueAt, &r});
    r.dueAt = kNever;
  }

  // A call back from the warnings' thread at `at`, unless one comes sooner.
  void Ask(Clock::time_point at) {
    if (!warnings || at >= askedAt) return;
    auto me = self.lock();
    if (!me) return;
    askedAt = at;
    warnings->CallAt(me, at);
  }

  // Decides, for the entries since the reader last did, which its queue
  // admits (the first that fit, as a queue of its size would have taken
  // them on arrival: its room changes only when its reader takes) and which
  // it lost. kPass: only where that takes no walk over the log, and no look
  // at the counts of devices and codes (those are left to the warnings'
  // thread); kSweep: a walk only when the reader may have lost some.
  enum class Mode { kFull, kPass, kSweep };
  void Settle(Reader& r, Aftermath& out, Mode mode = Mode::kFull) {
    if (!r.enabled || r.closed) return;
    std::uint64_t start = r.decided;
    if (r.woke && r.wokeAt > start) start = r.wokeAt;
    if (start >= end) {
      r.decided = end;
      r.woke = false;
      if (!r.Unfiltered()) r.matchedAt = SumKeys(r);
      return;
    }
    const std::uint64_t room = r.Room();
    const std::uint64_t lo = std::max(start, first);
    std::uint64_t lost = 0;
    std::uint64_t admitted = 0;
    std::uint64_t to = lo;
    if (r.Unfiltered()) {
      const std::uint64_t m = end - lo;
      admitted = std::min(room, m);
      to = lo + admitted;
      lost = (lo - start) + (m - admitted);
    } else if (room == 0 && r.exact) {
      lost = SumKeys(r) - r.matchedAt;
    } else if (room == 0) {
      // Nothing came of its coarser keys, or the counts of the devices and
      // codes it accepts tell what it lost. Those cost a look at each such
      // count: a pass leaves them to the warnings' thread, by its next
      // line's time, or to its own take.
      if (SumKeys(r) != r.matchedAt) {
        if (mode == Mode::kPass) {
          Schedule(r, r.lined ? std::max(Clock::now(), r.nextLog) : Clock::now());
          return;
        }
        const std::uint64_t now = SumPairs(r);
        lost = now - r.pairsAt;
        r.pairsAt = now;
      }
    } else {
      if (mode != Mode::kFull) {
        // A reader with room that does not take: while all its events since
        // fit and none has left the log, it has lost nothing and its events
        // wait for its take. Else the walk that settles it is made on the
        // warnings' thread, once: then its queue is full.
        const bool skipped = start < first;
        const std::uint64_t keys = SumKeys(r) - r.matchedAt;  // its events, or more (not exact)
        if (keys == 0 || (!skipped && keys <= room)) return;
        if (!r.exact) {
          if (mode == Mode::kPass) {
            Schedule(r, Clock::now());
            return;
          }
          const std::uint64_t since = SumPairs(r) - r.pairsAt;
          if (since == 0 || (!skipped && since <= room)) return;
        }
        if (mode == Mode::kPass) {
          Schedule(r, Clock::now());
          return;
        }
      }
      std::uint64_t m = 0;
      for (std::uint64_t s = lo; s < end; ++s) {
        if (!r.Matches(At(s))) continue;
        ++m;
        if (admitted < room) {
          ++admitted;
          to = s + 1;
        }
      }
      // Those its filters accept that left the log before it got to them.
      std::uint64_t gone = 0;
      if (r.exact) {
        const std::uint64_t since = SumKeys(r) - r.matchedAt;
        gone = since > m ? since - m : 0;
      } else if (lo > start) {
        const std::uint64_t now = SumPairs(r);
        const std::uint64_t since = now - r.pairsAt;
        gone = since > m ? since - m : 0;
        r.pairsAt = now;
      } else {
        r.pairsAt += m;
      }
      lost = gone + (m - admitted);
    }
    if (admitted > 0) {
      if (!r.ranges.empty() && r.ranges.back().to == lo) {
        r.ranges.back().to = to;
        r.ranges.back().count += admitted;
      } else {
        r.ranges.push_back({lo, to, admitted});
      }
      r.pending += admitted;
      out.admitted += admitted;
    }
    r.decided = end;
    r.woke = false;
    if (!r.Unfiltered()) r.matchedAt = SumKeys(r);
    Drops(r, lost, out);
  }

  // Admitted events that left the log before the reader took them are lost.
  void Gone(Reader& r, Aftermath& out, bool cheap = false) {
    std::uint64_t lost = 0;
    while (!r.ranges.empty() && r.ranges.front().from < first) {
      auto& f = r.ranges.front();
      std::uint64_t kept = 0;
      if (f.to > first) {
        if (cheap && !r.Unfiltered()) break;
        kept = MatchesIn(r, first, f.to);
      }
      lost += f.count - kept;
      r.pending -= f.count - kept;
      if (kept == 0) {
        r.ranges.pop_front();
      } else {
        f.from = first;
        f.count = kept;
      }
    }
    Drops(r, lost, out);
  }

  std::size_t Deliver(Reader& r, std::vector<EventPtr>& to, std::size_t max, Aftermath& out) {
    std::size_t n = 0;
    while (n < max && !r.ranges.empty()) {
      auto& f = r.ranges.front();
      while (n < max && f.count > 0 && f.from < f.to) {
        const auto& e = At(f.from++);
        if (!r.Unfiltered() && !r.Matches(e)) continue;
        to.push_back(e.event);
        --f.count;
        --r.pending;
        ++n;
      }
      if (f.count == 0 || f.from >= f.to) {
        r.pending -= f.count;
        r.ranges.pop_front();
      }
    }
    out.taken += n;
    return n;
  }

  void Wait(Reader& r, std::function<void()> wake, bool blocking) {
    r.waiting = true;
    r.blocking = blocking;
    r.wake = std::move(wake);
    // A queue of size 0 takes nothing: only its end wakes it.
    if (r.capacity > 0) {
      for (auto& node : r.nodes) {
        if (node.linked) continue;
        node.linked = true;
        node.index = node.bucket->waiters.size();
        node.bucket->waiters.push_back(&node);
      }
    }
    Hold(r);
  }

  // Ends a wait, for an event at `at` or for the end.
  void WakeLocked(Reader& r, Aftermath& out) {
    r.waiting = false;
    if (r.blocking) {
      r.cv.notify_all();
    } else if (r.wake) {
      out.wakes.push_back(std::move(r.wake));
      r.wake = nullptr;
    }
  }

  void Fire(Bucket& b, std::uint64_t at, Aftermath& out) {
    if (b.waiters.empty()) return;
    workReaders.fetch_add(b.waiters.size(), std::memory_order_relaxed);
    for (Node* node : b.waiters) {
      node->linked = false;
      Reader& r = *node->reader;
      if (!r.waiting) continue;
      r.woke = true;
      r.wokeAt = at;
      WakeLocked(r, out);
      Hold(r);
    }
    b.waiters.clear();
  }

  // ---- the offers

  void Append(const EventPtr& event, Aftermath& out) {
    if (end - first == blocks.size() * B) NewBlock(out);
    LogEntry& e = (*blocks.back())[end % B];
    e.event = event;
    e.device = event->Event.DeviceID;
    e.main = MainOf(event->Event);
    const std::uint64_t at = end++;
    ++any.count;
    Bucket& code = byCode[e.main];
    ++code.count;
    Fire(any, at, out);
    Fire(code, at, out);
    bool named = false;
    if (!keyed.empty()) {
      if (auto it = keyed.find(DeviceKey(e.device)); it != keyed.end()) {
        named = true;
        ++it->second.count;
        Fire(it->second, at, out);
      }
      if (auto it = keyed.find(PairKey(e.device, e.main)); it != keyed.end()) {
        ++it->second.count;
        Fire(it->second, at, out);
      }
    }
    if (inexact > 0) {
      const std::uint64_t key = PairKey(e.device, e.main);
      if (auto it = pairs.find(key); it != pairs.end()) {
        ++it->second;
      } else if (named || Named(e.device)) {
        pairs.emplace(key, 1);
      }
    }
    if (!readers.empty()) {
      const auto now = Clock::now();
      if (now >= nextPass) Pass(now, out);
    }
  }

  // Room for the next entry: blocks nobody needs go first; past the budget,
  // the oldest block goes, needed or not.
  void NewBlock(Aftermath& out) {
    const std::uint64_t need = holding.empty() ? end : holding.begin()->first;
    while (!blocks.empty() && first + B <= need) DropOldest(out);
    while (blocks.size() >= 2 && budget && !budget->TryTake(kLogBlockBytes)) DropOldest(out);
    if (budget && blocks.size() < 2 && !budget->TryTake(kLogBlockBytes)) budget->Take(kLogBlockBytes);
    if (blocks.empty()) first = end;
    blocks.push_back(std::make_unique<Block>());
  }

  void DropOldest(Aftermath& out) {
    out.blocks.push_back(std::move(blocks.front()));
    blocks.pop_front();
    first += B;
    if (budget) budget->Give(kLogBlockBytes);
  }

  // The drops of readers that do not take are settled and logged here,
  // where it costs no walk over the log. When the offers stop, the
  // warnings' thread makes the last pass.
  void Pass(Clock::time_point now, Aftermath& out) {
    nextPass = now + passInterval;
    passEnd = end;
    passBusy = false;
    workPasses.fetch_add(1, std::memory_order_relaxed);
    for (Reader* r : readers) {
      // A waiting reader has nothing to settle, unless its queue, of size
      // 0, takes nothing and waits only for its end.
      if (!r->enabled || r->closed || (r->waiting && r->capacity > 0)) continue;
      passBusy = true;
      Gone(*r, out, true);
      Settle(*r, out, Mode::kPass);
      Hold(*r);
    }
    if (passBusy) Ask(nextPass);
  }

  void Due(Clock::time_point now) override {
    Aftermath out;
    {
      std::lock_guard lock(mu);
      askedAt = kNever;
      if (passBusy && end != passEnd && now >= nextPass) Pass(now, out);
      std::vector<Reader*> ready;
      const auto t = Clock::now();
      for (auto it = due.begin(); it != due.end() && it->first <= t; ++it) ready.push_back(it->second);
      for (Reader* r : ready) {
        Unschedule(*r);
        Gone(*r, out);
        Settle(*r, out, Mode::kSweep);
        Hold(*r);
        Tell(*r, out, false);
      }
      if (!due.empty()) Ask(due.begin()->first);
      if (passBusy && end != passEnd) Ask(nextPass);
    }
    out.Finish();
  }
};

// ---------------------------------------------------------------- queue

EventQueue::EventQueue(std::shared_ptr<SharedLog> log, std::unique_ptr<Reader> reader, std::size_t capacity)
    : log_(std::move(log)), reader_(std::move(reader)), capacity_(capacity) {}

EventQueue::~EventQueue() {
  Aftermath after;
  {
    std::lock_guard lock(log_->mu);
    log_->Unregister(*reader_, after);
  }
  after.Finish();
}

EventQueue::Wait EventQueue::Take(std::vector<EventPtr>& out, std::size_t max, std::chrono::milliseconds timeout,
                                  std::function<void()>* wake, bool* more) {
  Aftermath after;
  Wait result = Wait::kTimeout;
  {
    std::unique_lock lock(log_->mu);
    SharedLog& log = *log_;
    Reader& r = *reader_;
    r.waiting = false;
    r.wake = nullptr;
    const auto deadline = Clock::now() + timeout;
    for (bool waited = false;;) {
      log.Gone(r, after);
      log.Settle(r, after);
      if (log.Deliver(r, out, max, after) > 0) {
        if (more != nullptr) *more = r.pending > 0 || r.decided < log.end;
        result = Wait::kValue;
        break;
      }
      if (r.closed) {
        result = Wait::kClosed;
        break;
      }
      if (wake != nullptr) {
        log.Wait(r, std::move(*wake), false);
        result = Wait::kTimeout;
        break;
      }
      if (waited || timeout.count() <= 0) break;
      log.Wait(r, nullptr, true);
      r.cv.wait_until(lock, deadline, [&] { return !r.waiting || r.closed; });
      r.waiting = false;
      r.blocking = false;
      waited = true;
    }
    log.Hold(r);
  }
  after.Finish();
  return result;
}

EventQueue::Wait EventQueue::PopFor(std::chrono::milliseconds timeout, std::vector<EventPtr>& out, std::size_t max) {
  return Take(out, max, timeout, nullptr, nullptr);
}

EventQueue::Wait EventQueue::TakeOrNotify(std::vector<EventPtr>& out, std::size_t max, std::function<void()> wake,
                                          bool* more) {
  return Take(out, max, std::chrono::milliseconds(0), &wake, more);
}

void EventQueue::ForgetNotify() {
  std::function<void()> old;
  std::lock_guard lock(log_->mu);
  if (!reader_->blocking) old.swap(reader_->wake);
}

void EventQueue::Close() {
  Aftermath after;
  {
    std::lock_guard lock(log_->mu);
    Reader& r = *reader_;
    log_->Settle(r, after);
    r.closed = true;
    // Its stream has ended: what it lost and has not told is told now.
    log_->Tell(r, after, true);
    log_->Unlink(r);
    if (r.waiting) log_->WakeLocked(r, after);
    log_->Hold(r);
  }
  after.Finish();
}

void EventQueue::Discard() {
  Aftermath after;
  {
    std::lock_guard lock(log_->mu);
    Reader& r = *reader_;
    r.closed = true;
    r.ranges.clear();
    r.pending = 0;
    log_->Tell(r, after, true);
    log_->Unlink(r);
    if (r.waiting) log_->WakeLocked(r, after);
    log_->Hold(r);
  }
  after.Finish();
}

bool EventQueue::Closed() const {
  std::lock_guard lock(log_->mu);
  return reader_->closed;
}

template <typename Read>
auto EventQueue::Settled(Read read) const {
  Aftermath after;
  decltype(read(*reader_)) n{};
  {
    std::lock_guard lock(log_->mu);
    log_->Gone(*reader_, after);
    log_->Settle(*reader_, after);
    log_->Hold(*reader_);
    n = read(*reader_);
  }
  after.Finish();
  return n;
}

std::uint64_t EventQueue::Dropped() const {
  return Settled([](const Reader& r) { return static_cast<std::uint64_t>(r.dropped); });
}

std::size_t EventQueue::Size() const {
  return Settled([](const Reader& r) { return static_cast<std::size_t>(r.pending); });
}

// ---------------------------------------------------------------- registry

namespace {

util::err::Error NoChan(std::uint32_t id) { return util::err::Errorf("Chan {} does not exist", id); }

bool Accepts(const std::vector<std::uint32_t>& deviceFilter, const std::vector<std::uint32_t>& eventFilter,
             const data::VL2Event& e) {
  if (!deviceFilter.empty() &&
      std::find(deviceFilter.begin(), deviceFilter.end(), e.DeviceID) == deviceFilter.end()) {
    return false;
  }
  if (eventFilter.empty()) return true;
  // By main code only: the entry (16 bits, CheckFilterCodes) against the
  // code with its low byte cleared.
  const std::uint32_t main = data::Value(e.Code) & 0xFF00u;
  return std::any_of(eventFilter.begin(), eventFilter.end(), [main](std::uint32_t f) { return f == main; });
}

// The reader of a channel with these filters, and the keys it waits on.
std::unique_ptr<Reader> MakeReader(const std::vector<std::uint32_t>& deviceIDs,
                                   const std::vector<std::uint32_t>& eventCodes, std::size_t capacity,
                                   SharedLog& log) {
  auto r = std::make_unique<Reader>();
  r->capacity = capacity;
  r->allDevices = deviceIDs.empty();
  r->allCodes = eventCodes.empty();
  r->devices = deviceIDs;
  std::sort(r->devices.begin(), r->devices.end());
  r->devices.erase(std::unique(r->devices.begin(), r->devices.end()), r->devices.end());
  // An entry with a low byte is compared with a code whose low byte is
  // cleared: it takes nothing.
  for (auto c : eventCodes) {
    if ((c & 0xFFu) == 0) r->codes.set(c >> 8);
  }
  std::vector<std::uint8_t> mains;
  for (std::size_t c = 0; c < 256; ++c) {
    if (r->codes.test(c)) mains.push_back(static_cast<std::uint8_t>(c));
  }
  auto add = [&](Bucket* b, std::uint64_t key, bool keyed) {
    Node n;
    n.reader = r.get();
    n.bucket = b;
    n.key = key;
    n.keyed = keyed;
    r->nodes.push_back(n);
  };
  const std::size_t nd = r->devices.size(), nc = mains.size();
  if (r->allDevices && r->allCodes) {
    add(&log.any, 0, false);
  } else if (!r->allCodes && nc == 0) {
    // Nothing passes: no key.
  } else if (r->allCodes) {
    if (nd <= kMaxKeys) {
      for (auto d : r->devices) add(nullptr, DeviceKey(d), true);
    } else {
      r->exact = false;
      add(&log.any, 0, false);
    }
  } else if (r->allDevices) {
    for (auto c : mains) add(&log.byCode[c], 0, false);
  } else if (nd * nc <= kMaxKeys) {
    for (auto d : r->devices)
      for (auto c : mains) add(nullptr, PairKey(d, c), true);
  } else {
    r->exact = false;
    if (nd <= kMaxKeys) {
      for (auto d : r->devices) add(nullptr, DeviceKey(d), true);
    } else {
      for (auto c : mains) add(&log.byCode[c], 0, false);
    }
  }
  return r;
}

}  // namespace

Status CheckFilterCodes(const std::vector<std::uint32_t>& eventCodes) {
  for (auto code : eventCodes) {
    if (code > 0xFFFF) return Fail(util::err::Errorf("Too large event code: {} > {}", code, 0xFFFF));
  }
  return util::err::Ok();
}

LogChannels::LogChannels(std::chrono::steady_clock::duration logInterval, std::shared_ptr<EventBudget> budget,
                         std::shared_ptr<util::log::DropWarnings> warnings)
    : logInterval_(logInterval),
      budget_(std::move(budget)),
      warnings_(warnings ? std::move(warnings) : std::make_shared<util::log::DropWarnings>(logInterval)),
      log_(std::make_shared<SharedLog>(budget_, logInterval, warnings_)),
      rng_(static_cast<std::mt19937::result_type>(
          std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1))),
      disabled_(std::make_shared<const Snapshot>()) {
  log_->self = log_;
}

LogChannels::~LogChannels() {
  // The readers may outlive the registry; their queues end.
  std::lock_guard lock(mu_);
  for (auto& [id, ch] : chans_) ch->queue->Close();
}

LogChannels::Channel::Channel(std::vector<std::uint32_t> devices, std::vector<std::uint32_t> codes, EventQueuePtr q,
                              std::chrono::steady_clock::duration logInterval,
                              std::shared_ptr<util::log::DropWarnings> warnings)
    : deviceFilter(std::move(devices)),
      eventFilter(std::move(codes)),
      queue(std::move(q)),
      disabledLog(logInterval, &kDisabledChannels, std::move(warnings)) {}

void LogChannels::PublishLocked() {
  auto snap = std::make_shared<Snapshot>();
  for (const auto& [id, ch] : chans_) {
    if (!ch->enabled) snap->emplace_back(id, ch);
  }
  anyDisabled_.store(!snap->empty(), std::memory_order_release);
  std::shared_ptr<const Snapshot> old;
  std::lock_guard lock(snapMu_);
  old = std::exchange(disabled_, std::move(snap));
}

Result<std::uint32_t> LogChannels::Make(const std::vector<std::uint32_t>& deviceIDs,
                                        const std::vector<std::uint32_t>& eventCodes, std::int32_t queueSize) {
  if (queueSize < 0) return Fail(fmt::format("Invalid queue size: {}", queueSize));
  if (queueSize > kMaxQueueSize)
    return Fail(fmt::format("Queue size {} is over the limit of {}", queueSize, kMaxQueueSize));
  if (auto st = CheckFilterCodes(eventCodes); !st) return Fail(st.error());
  const auto capacity = static_cast<std::size_t>(queueSize);
  std::lock_guard lock(mu_);
  // A drawn id that is taken would replace a live channel, whose reader then
  // never saw its queue end: draw again.
  std::uint32_t id = 0;
  do {
    id = static_cast<std::uint32_t>(rng_());
  } while (chans_.contains(id));
  auto reader = MakeReader(deviceIDs, eventCodes, capacity, *log_);
  reader->id = id;
  Reader* r = reader.get();
  EventQueuePtr queue(new EventQueue(log_, std::move(reader), capacity));
  {
    std::lock_guard logLock(log_->mu);
    log_->Register(*r);
  }
  chans_.emplace(id, std::make_shared<Channel>(deviceIDs, eventCodes, std::move(queue), logInterval_, warnings_));
  PublishLocked();
  return id;
}

void LogChannels::TellSkipped(Channel& ch, std::uint32_t id) {
  std::uint64_t n = 0;
  EventPtr last;
  {
    std::lock_guard lock(ch.mu);
    n = ch.disabledLog.Rest();
    if (n > 0) last = ch.lastSkipped;
    ch.lastSkipped.reset();
  }
  if (n == 0) return;
  auto line = util::log::DropText(fmt::format("Monitoring for {} is disabled", id), n, "events skipped");
  if (last) {
    util::log::WithEvent(*last).Warn(line);
  } else {
    util::log::Warn(line);
  }
}

Result<EventQueuePtr> LogChannels::Start(std::uint32_t id) {
  std::shared_ptr<Channel> skipped;
  auto q = StartLocked(id, skipped);
  // Its skips end here: what they have not told is told now.
  if (skipped) TellSkipped(*skipped, id);
  return q;
}

Result<EventQueuePtr> LogChannels::StartLocked(std::uint32_t id, std::shared_ptr<Channel>& skipped) {
  std::lock_guard lock(mu_);
  auto it = chans_.find(id);
  if (it == chans_.end()) return std::unexpected(NoChan(id));
  auto& ch = *it->second;
  if (!ch.enabled) skipped = it->second;
  {
    std::lock_guard logLock(log_->mu);
    Reader& r = *ch.queue->reader_;
    if (!r.enabled) {
      r.enabled = true;
      r.decided = log_->end;
      r.woke = false;
      if (!r.Unfiltered()) r.matchedAt = log_->SumKeys(r);
      if (!r.exact) r.pairsAt = log_->SumPairs(r);
      log_->Hold(r);
    }
  }
  if (!ch.enabled) {
    ch.enabled = true;
    PublishLocked();
  }
  return ch.queue;
}

Status LogChannels::Stop(std::uint32_t id) {
  Aftermath after;
  {
    std::lock_guard lock(mu_);
    auto it = chans_.find(id);
    if (it == chans_.end()) return Fail(NoChan(id));
    auto& ch = *it->second;
    {
      std::lock_guard logLock(log_->mu);
      Reader& r = *ch.queue->reader_;
      log_->Settle(r, after);
      r.enabled = false;
      log_->Hold(r);
    }
    if (ch.enabled) {
      ch.enabled = false;
      PublishLocked();
    }
  }
  after.Finish();
  return util::err::Ok();
}

Status LogChannels::Delete(std::uint32_t id) {
  EventQueuePtr queue;
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mu_);
    auto it = chans_.find(id);
    if (it == chans_.end()) return Fail(NoChan(id));
    ch = it->second;
    queue = ch->queue;
    const bool wasDisabled = !ch->enabled;
    chans_.erase(it);
    if (wasDisabled) PublishLocked();
  }
  TellSkipped(*ch, id);
  // The reader keeps the queue as long as it wants it, and gets what it
  // admitted, then the end.
  queue->Close();
  return util::err::Ok();
}

void LogChannels::Send(const EventPtr& event) {
  Aftermath after;
  {
    std::lock_guard lock(log_->mu);
    log_->Append(event, after);
  }
  // A channel is disabled only for a moment around its start and its end:
  // looking at each costs little, and its warning tells of a subscriber that
  // has stopped.
  if (anyDisabled_.load(std::memory_order_acquire)) {
    std::shared_ptr<const Snapshot> snap;
    {
      std::lock_guard lock(snapMu_);
      snap = disabled_;
    }
    disabledWork_.fetch_add(snap->size(), std::memory_order_relaxed);
    for (const auto& [id, ch] : *snap) {
      if (!Accepts(ch->deviceFilter, ch->eventFilter, event->Event)) continue;
      if (!util::log::Enabled(util::log::Level::Warn)) continue;
      std::uint64_t n = 0;
      {
        std::lock_guard lock(ch->mu);
        n = ch->disabledLog.Drop();
        ch->lastSkipped = event;
      }
      if (n > 0) {
        util::log::WithEvent(*event).Warn(
            util::log::DropText(fmt::format("Monitoring for {} is disabled", id), n, "events skipped"));
      }
    }
  }
  // The wake-ups hand streams to the thread that writes them; they run with
  // no lock of the registry held, so the links feeding the log never wait
  // for a stream.
  after.Finish();
}

std::size_t LogChannels::Size() const {
  std::lock_guard lock(mu_);
  return chans_.size();
}

LogChannels::Work LogChannels::OfferWork() const {
  return {log_->workReaders.load(std::memory_order_relaxed), disabledWork_.load(std::memory_order_relaxed),
          log_->workPasses.load(std::memory_order_relaxed)};
}

}  // namespace relvane::proto::command::event
