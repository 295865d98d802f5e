#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "proto/command/event/data/event.h"
#include "util/err/error.h"
#include "util/log/drops.h"

// Real-time log channels: each subscriber (a real-time stream of the event
// service, or the link to a master gateway) registers a channel with a device
// filter, an event-code filter and a bounded queue, and reads the queue. Every
// event a device pushes is offered to every channel; a channel that is
// disabled, full or filters the event out does not take it, and the others
// are not affected.
//
// What the queues hold is bounded three times: each queue by its size (at
// most kMaxQueueSize events), each by its fair share of the budget (the
// budget divided among the open channels, see FairShareEntries), and all of
// them together by one budget of bytes (EventBudget). So the number of
// subscribers times the largest queue never decides how much memory a few
// clients that do not read can take, and a subscriber that does not read
// fills its own share, never the room of one that keeps up.
namespace relvane::proto::command::event {

// One pushed event with its temperature, shared read-only by every queue
// that takes it.
using EventPtr = std::shared_ptr<const data::VL2EventWithTemperature>;

// The largest queue a subscriber may ask for. Memory is bounded by the
// budget, not by this times the number of subscribers.
inline constexpr std::int32_t kMaxQueueSize = 65536;

// The bytes the queued events of every channel may hold together, unless
// the configuration says otherwise (rpc_server.max_queued_event_bytes). A
// full queue of the largest size holds 10 MiB when it shares its events with
// no other queue, so six subscribers that read nothing fit with their queues
// whole; past that each holds its fair share.
inline constexpr std::size_t kDefaultQueuedEventBytes = std::size_t{64} << 20;

// What an event costs the budget. A queued entry is a reference in its
// queue, one slot of the queue's blocks; the event it refers to is made once
// per notification and shared by every queue that takes it, so it is charged
// once, by the first queue that takes it, and given back when the last
// reference to it goes (a queue's, or a reader's that has taken it and not
// yet sent it). Its bytes: the record with its temperature in the block
// make_shared gives it, and the block that carries the charge, each as
// glibc's allocator hands it out (8 bytes of header, rounded up to 16).
namespace cost {
inline constexpr std::size_t Block(std::size_t n) { return (n + 8 + 15) / 16 * 16; }
// What a make_shared block holds beside its object: the counts and the
// table of its deleter.
inline constexpr std::size_t kSharedHeader = sizeof(void*) + 2 * sizeof(int);
}  // namespace cost
inline constexpr std::size_t kQueuedEntryBytes = sizeof(EventPtr);
inline constexpr std::size_t kQueuedEventBytes =
    cost::Block(cost::kSharedHeader + sizeof(data::VL2EventWithTemperature)) +
    cost::Block(cost::kSharedHeader + sizeof(EventPtr) + sizeof(std::shared_ptr<void>));
// The largest queue whose reader reads nothing, events shared with nobody.
static_assert(kMaxQueueSize * (kQueuedEntryBytes + kQueuedEventBytes) <= kDefaultQueuedEventBytes / 6);

// A channel's share of the budget counts each entry it holds (queued, or
// taken by its reader and not yet let go) as if its event were its own: the
// most the entry can make the process hold. The shares of all channels then
// add up to at most the budget, however the events are shared, and what one
// channel holds never depends on what the others do with the same events.
inline constexpr std::size_t kShareEntryBytes = kQueuedEntryBytes + kQueuedEventBytes;
// A channel may always hold this many entries, however many channels there
// are: under the default budget the floor comes into play only past 6,500
// channels, and with a budget set small it keeps every subscriber some room
// (the budget itself still holds).
inline constexpr std::size_t kShareFloorEntries = 64;
// The entries each of `channels` open channels may hold under a budget of
// `budgetBytes`: the budget divided evenly among them, never less than the
// floor. A reader that keeps up holds a few batches at a time, far below its
// share; a channel whose reader does not read stops at its share, so it
// takes nothing from the room of the others.
constexpr std::size_t FairShareEntries(std::size_t budgetBytes, std::size_t channels) {
  const std::size_t n = channels == 0 ? 1 : channels;
  const std::size_t share = budgetBytes / n / kShareEntryBytes;
  return share < kShareFloorEntries ? kShareFloorEntries : share;
}

// A budget of bytes over the queued events of many queues. Taking never
// waits: what does not fit is refused.
class EventBudget {
 public:
  explicit EventBudget(std::size_t limit) : limit_(limit) {}
  EventBudget(const EventBudget&) = delete;
  EventBudget& operator=(const EventBudget&) = delete;

  // Takes `n` bytes when they fit beside what is held.
  bool TryTake(std::size_t n);
  void Give(std::size_t n);
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  // A lower limit refuses what no longer fits; nothing held is taken back.
  void SetLimit(std::size_t n) { limit_.store(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> held_{0};
};

// The process's budget: the gateway's registry charges it; start-up sets its
// limit from the configuration.
const std::shared_ptr<EventBudget>& QueuedEventBudget();

// The queue of one channel: first in, first out, with a fixed capacity that
// is never allocated up front. Producers never wait: an event that finds the
// queue full (a capacity of 0 is always full), closed, or the budget spent is
// refused. The one reader waits; after Close it still gets what is queued,
// then the end. Each entry is charged to the budget, if the queue has one,
// until it is taken or the queue goes.
//
// What the queue holds against its share (Held) is what is queued plus what
// the reader took at its last take: a reader lets the events of a take go
// before it takes again, so the take is given back at its next take (or at
// Discard), and a reader whose client does not read cannot hold a batch
// beside a queue that fills its share. The capacity the subscriber asked for
// counts what is queued only, as it always has.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity, std::shared_ptr<EventBudget> budget = nullptr)
      : capacity_(capacity), budget_(std::move(budget)) {}
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  enum class Push { kQueued, kFull, kClosed, kOverBudget };
  // Full also when the queue and the reader's last take hold `limit`
  // entries (its share), whatever its capacity.
  Push TryPush(EventPtr event, std::size_t limit = SIZE_MAX);
  // As TryPush, but a waiting reader's `wake` (see TakeOrNotify) is handed to
  // the caller in `wake` instead of being called here, so the caller can call
  // it once it holds no lock of its own.
  Push TryPushDeferWake(EventPtr event, std::function<void()>& wake, std::size_t limit = SIZE_MAX);

  enum class Wait { kValue, kTimeout, kClosed };
  // Moves up to `max` queued events to `out`, waiting at most `timeout` for
  // the first; kClosed once the queue is closed and empty.
  Wait PopFor(std::chrono::milliseconds timeout, std::vector<EventPtr>& out, std::size_t max = SIZE_MAX);

  // The reader that does not wait in a thread: moves up to `max` queued
  // events to `out` (kValue), or, when there are none, keeps `wake` and calls
  // it once, on the pushing or closing thread and outside the queue's lock,
  // when there may be some (kTimeout); kClosed once closed and empty. A later
  // call replaces a `wake` not yet called.
  Wait TakeOrNotify(std::vector<EventPtr>& out, std::size_t max, std::function<void()> wake);
  // Drops a `wake` not yet called; one already on its way may still run.
  void ForgetNotify();

  void Close();
  // Closes the queue and drops what it holds, for a reader that has gone:
  // the bytes go back at once, whoever still holds the queue.
  void Discard();
  bool Closed() const;
  // Drops the oldest queued entries until the queue holds at most `keep`
  // (the reader's last take included); how many went.
  std::size_t Trim(std::size_t keep);
  // Events the registry could not queue here because the queue was full.
  std::uint64_t Dropped() const;
  void CountDrop(std::uint64_t n = 1);
  // Whether an event would find no room: the queue's capacity reached by
  // what it holds, or `limit` (its share) by that and the reader's last
  // take. Without a lock, so a passing producer never waits for the reader;
  // exact once no producer is pushing.
  bool Full(std::size_t limit = SIZE_MAX) const {
    return size_.load(std::memory_order_relaxed) >= capacity_ || held_.load(std::memory_order_relaxed) >= limit;
  }
  // Queued entries plus the reader's last take.
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  void GiveLocked(std::size_t entries);
  // The reader's last take goes back from what the queue holds.
  void ReturnLentLocked();

  const std::size_t capacity_;
  const std::shared_ptr<EventBudget> budget_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EventPtr> items_;
  bool readerWaits_ = false;
  std::function<void()> wake_;
  bool closed_ = false;
  std::size_t lent_ = 0;  // under mu_: the reader's last take
  // Written under mu_, read by producers without it: what is queued, and
  // that with the reader's last take.
  std::atomic<std::size_t> size_{0};
  std::atomic<std::size_t> held_{0};
  // Bumped by every producer the queue refuses, each event thread in its
  // own slot of a line of its own: a queue that stays full is passed over by
  // every event of every link, and one counter written by all of them would
  // move between their cores at each event.
  struct alignas(64) DropSlot {
    std::atomic<std::uint64_t> n{0};
  };
  static constexpr std::size_t kDropSlots = 8;
  std::array<DropSlot, kDropSlots> dropped_{};
};

using EventQueuePtr = std::shared_ptr<EventQueue>;

// What the real-time path passed since the process started: events decoded
// from the devices' notifications, events queued for a channel, events a
// full queue refused (the channels' drop counts together), and events the
// channels' readers took from their queues. Each count is a relaxed atomic
// bumped where the stage happens.
struct RealtimeCounts {
  std::uint64_t received = 0;
  std::uint64_t queued = 0;
  std::uint64_t dropped = 0;
  std::uint64_t taken = 0;
};
RealtimeCounts GetRealtimeCounts();
void CountReceivedEvent();

// For load runs: with RELVANE_EVENT_STAGES set in the environment, a thread
// prints each second what every stage passed in that second, and what the
// queued events hold of the process's budget at that moment, on stderr:
//   event stages: t=12 received=... queued=... dropped=... taken=... held_bytes=...
// Without it nothing starts. Called once at start-up.
void StartRealtimeCountReport();

// The codes of a real-time filter are compared with an event's 16-bit code
// (by its main code, the high byte): a wider code would stand for the code
// of its low 16 bits, another filter than the one named. The first such code
// is refused, "Too large event code: <code> > 65535".
util::err::Status CheckFilterCodes(const std::vector<std::uint32_t>& eventCodes);

// The registry of channels, by a random 32-bit id that is unique among the
// channels registered.
//
// Making, starting, stopping and deleting a channel never wait for the
// events being offered: Send offers an event to the channels of a snapshot
// of the registry, taken under a lock held only to copy one pointer. A
// channel deleted meanwhile has its queue closed, and a closed queue refuses
// under its own lock whatever a producer still offers it. (With the
// registry's lock held across the whole offer, as it was, a stream of events
// on a few links held the lock for reading without a pause, and a
// subscriber's end waited for it for tens of seconds with its full queue.)
//
// What an event costs does not grow with the channels that do not take it:
// a channel's filters are looked at first, with no lock, and a full channel
// is passed over with one look at its queue's count and one count of the
// drop, with no lock either. Only a channel that takes the event locks its
// queue.
//
// Each channel holds at most its fair share of the budget (FairShareEntries
// over the open channels). When a channel opens, the shares shrink, and a
// channel that filled its queue under the larger share holds more than its
// share now; when such entries leave no room in the budget for a channel
// under its share, the oldest entries past their share are dropped (for
// their own channels, counted and warned as from a full queue) to make room.
class LogChannels {
 public:
  // A channel that drops events (full, or disabled) logs the first, then at
  // most one line per `logInterval` with the number dropped since. Its queue
  // charges `budget`.
  explicit LogChannels(std::chrono::steady_clock::duration logInterval = util::log::kDropLogInterval,
                       std::shared_ptr<EventBudget> budget = QueuedEventBudget());

  // A new, disabled channel. Empty filters accept everything. A negative
  // queue size, or one above kMaxQueueSize, is refused, and so are event
  // codes that CheckFilterCodes refuses.
  util::err::Result<std::uint32_t> Make(const std::vector<std::uint32_t>& deviceIDs,
                                        const std::vector<std::uint32_t>& eventCodes, std::int32_t queueSize);
  // Enables the channel and gives its queue.
  util::err::Result<EventQueuePtr> Start(std::uint32_t id);
  // Disables the channel; its queue keeps what it holds.
  util::err::Status Stop(std::uint32_t id);
  // Closes the queue and removes the channel.
  util::err::Status Delete(std::uint32_t id);
  // Offers the event to every channel. An event that passes a channel's
  // filters but finds its queue full, its share taken or the budget spent is
  // dropped for that channel; one that does not pass them is nothing to it.
  void Send(const EventPtr& event);

  std::size_t Size() const;
  const std::shared_ptr<EventBudget>& Budget() const { return budget_; }

 private:
  struct Channel {
    Channel(std::vector<std::uint32_t> devices, std::vector<std::uint32_t> codes, EventQueuePtr q,
            std::chrono::steady_clock::duration logInterval)
        : deviceFilter(std::move(devices)), eventFilter(std::move(codes)), queue(std::move(q)),
          disabledLog(logInterval) {}
    // Fixed when the channel is made: read by every offer without a lock.
    const std::vector<std::uint32_t> deviceFilter;
    const std::vector<std::uint32_t> eventFilter;
    const EventQueuePtr queue;
    std::atomic<bool> enabled{false};
    std::atomic<bool> deleted{false};  // takes nothing more
    // The full-queue warning: a drop looks at when the next line is due
    // (steady clock, in its ticks) without a lock, and takes mu only to
    // write the line.
    std::atomic<std::int64_t> fullLogDue{0};
    std::mutex mu;
    std::uint64_t fullLogged = 0;    // under mu: drops the lines so far stood for
    util::log::DropLog disabledLog;  // under mu
  };
  using Snapshot = std::vector<std::pair<std::uint32_t, std::shared_ptr<Channel>>>;

  // What one offer has seen so far: its drops, counted once at its end, and
  // the time, read at its first drop.
  struct Offer {
    std::uint64_t dropped = 0;
    std::int64_t now = 0;
  };
  // Counts `n` drops of a channel that found no room and writes the warning
  // when one is due, quoting `event` when it is the one dropped.
  void Dropped(std::uint32_t id, Channel& ch, const EventPtr& event, std::uint64_t n, Offer& offer) const;
  // Drops the oldest entries of every channel past its share; how many.
  std::uint64_t Reclaim(const Snapshot& snap, std::size_t share, Offer& offer) const;

  // Under mu_: a snapshot of chans_ for Send.
  void PublishLocked();
  std::shared_ptr<const Snapshot> Current() const;
  // The event as the queues hold it: charged once to the budget, given
  // back when the last reference goes. Null when the budget is spent.
  EventPtr Charged(const EventPtr& event) const;

  const std::chrono::steady_clock::duration logInterval_;
  const std::shared_ptr<EventBudget> budget_;
  mutable std::mutex mu_;  // chans_ and rng_; never held while an event is offered
  std::unordered_map<std::uint32_t, std::shared_ptr<Channel>> chans_;
  std::mt19937 rng_;
  mutable std::mutex snapMu_;  // held only to read or swap snap_
  std::shared_ptr<const Snapshot> snap_;
};

}  // namespace relvane::proto::command::event
