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
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/command/event/data/event.h"
#include "util/err/error.h"
#include "util/log/drops.h"

// Real-time log channels: each subscriber (a real-time stream of the event
// service, or the link to a master gateway) registers a channel with a device
// filter, an event-code filter and a queue size, and reads its queue.
//
// The events themselves are kept once, in one shared log of the recent
// events, bounded by one budget of bytes (EventBudget); a channel's queue is
// its place in that log (a cursor) with the events its filters accept after
// it. Offering an event is appending it to the log and waking the readers
// that wait for such an event, found by the event's device and code: what an
// event costs does not depend on the channels that cannot take it (full,
// stuck behind a client that does not read, slow, or whose filters reject
// it). A reader works out at its own take which of the events since its last
// take its queue admits (the first ones that fit its queue size, as a queue
// of that size would have) and which it lost.
//
// The budget binds only when it is spent: while there is room, the log keeps
// every event some reader still needs, so a reader that falls behind for a
// while (a pause of its writing, a slow network) keeps its events. When it is
// spent, the oldest events go, and a reader that was still behind them skips
// to the oldest event kept and counts what it missed as its own drops. So a
// subscriber that does not read loses its own events only, and costs the
// others nothing: the log is the same size whoever reads it.
namespace relvane::proto::command::event {

// One pushed event with its temperature, kept once by the log and shared
// read-only by every reader that takes it.
using EventPtr = std::shared_ptr<const data::VL2EventWithTemperature>;

// The largest queue a subscriber may ask for.
inline constexpr std::int32_t kMaxQueueSize = 65536;

// The bytes the log of recent events may hold, unless the configuration says
// otherwise (rpc_server.max_queued_event_bytes): some 640,000 events, half a
// minute at 20,000 events a second.
inline constexpr std::size_t kDefaultQueuedEventBytes = std::size_t{64} << 20;

// What a kept event costs the budget: its entry in the log (the reference,
// its device and its main code, so that filters are tried without touching
// the event), and the event itself, made once per notification, as glibc's
// allocator hands out make_shared's block (8 bytes of header, rounded up to
// 16).
namespace cost {
inline constexpr std::size_t Block(std::size_t n) { return (n + 8 + 15) / 16 * 16; }
// What a make_shared block holds beside its object: the counts and the
// table of its deleter.
inline constexpr std::size_t kSharedHeader = sizeof(void*) + 2 * sizeof(int);
}  // namespace cost
struct LogEntry {
  EventPtr event;
  std::uint32_t device = 0;
  std::uint8_t main = 0;  // the high byte of the code
};
inline constexpr std::size_t kQueuedEventBytes =
    cost::Block(cost::kSharedHeader + sizeof(data::VL2EventWithTemperature));
inline constexpr std::size_t kQueuedEntryBytes = sizeof(LogEntry);
// The log grows and shrinks by blocks of this many entries, each charged to
// the budget whole. Two blocks are always kept, whatever the budget.
inline constexpr std::size_t kLogBlockEntries = 512;
inline constexpr std::size_t kLogBlockBytes = kLogBlockEntries * (kQueuedEntryBytes + kQueuedEventBytes);

// A budget of bytes. Taking never waits: what does not fit is refused.
class EventBudget {
 public:
  explicit EventBudget(std::size_t limit) : limit_(limit) {}
  EventBudget(const EventBudget&) = delete;
  EventBudget& operator=(const EventBudget&) = delete;

  // Takes `n` bytes when they fit beside what is held.
  bool TryTake(std::size_t n);
  // Takes `n` bytes whether or not they fit (the log's floor).
  void Take(std::size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  void Give(std::size_t n);
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  // A lower limit refuses what no longer fits; the log gives back its
  // oldest blocks as it grows.
  void SetLimit(std::size_t n) { limit_.store(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> held_{0};
};

// The process's budget: the gateway's registry charges it; start-up sets its
// limit from the configuration.
const std::shared_ptr<EventBudget>& QueuedEventBudget();

class LogChannels;
struct SharedLog;
struct Reader;

// A channel's queue: its reader's view of the shared log. The queue holds the
// events its filters accept since the reader's last take, as far as its
// capacity admits them; the rest are its drops. The one reader takes
// events, or waits; after Close it still gets what was admitted, then the
// end.
class EventQueue {
 public:
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  enum class Wait { kValue, kTimeout, kClosed };
  // Moves up to `max` queued events to `out`, waiting at most `timeout` for
  // the first; kClosed once the queue is closed and empty.
  Wait PopFor(std::chrono::milliseconds timeout, std::vector<EventPtr>& out, std::size_t max = SIZE_MAX);

  // The reader that does not wait in a thread: moves up to `max` queued
  // events to `out` (kValue), or, when there are none, keeps `wake` and calls
  // it once, on the thread that offers an event it may take (or that closes
  // the queue), outside every lock of the registry (kTimeout); kClosed once
  // closed and empty. A later call replaces a `wake` not yet called.
  // `more`, when given, tells whether events are left after this take (the
  // writer may then hold the message back and send it with the next ones).
  Wait TakeOrNotify(std::vector<EventPtr>& out, std::size_t max, std::function<void()> wake, bool* more = nullptr);
  // Drops a `wake` not yet called; one already on its way may still run.
  void ForgetNotify();

  void Close();
  // Closes the queue and drops what it holds, for a reader that has gone.
  void Discard();
  bool Closed() const;
  // The events its filters accepted that it lost: no room in its queue, or
  // gone from the log before the reader took them.
  std::uint64_t Dropped() const;
  // The events queued now.
  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  friend class LogChannels;
  EventQueue(std::shared_ptr<SharedLog> log, std::unique_ptr<Reader> reader, std::size_t capacity);
  Wait Take(std::vector<EventPtr>& out, std::size_t max, std::chrono::milliseconds timeout,
            std::function<void()>* wake, bool* more);
  // What `read` gives of the reader once its losses are settled.
  template <typename Read>
  auto Settled(Read read) const;

  const std::shared_ptr<SharedLog> log_;
  const std::unique_ptr<Reader> reader_;
  const std::size_t capacity_;
};

using EventQueuePtr = std::shared_ptr<EventQueue>;

// What the real-time path passed since the process started: events decoded
// from the devices' notifications, events admitted to a channel's queue,
// events a channel lost (the channels' drop counts together, as they are
// settled), and events the channels' readers took from their queues. Each
// count is a relaxed atomic bumped where the stage happens.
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
// log of recent events holds of the process's budget at that moment, on stderr:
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
// Making, starting, stopping and deleting a channel never wait for more than
// one offer: the log's lock is held by an offer for the few steps of an
// append, and the wake-ups it gives run after it is let go.
//
// What an event costs: an entry in the log, a look at the readers that wait
// for its device and main code, while a channel with filters of more than
// 4,096 keys is registered a count by its device and main code, and, while
// some channel is disabled, a look at each disabled channel (a channel is
// disabled only between its making and its start, and between its stop and
// its deletion). A full or stuck channel is not looked at; its reader
// settles what it lost when it takes again, and a pass over the channels a
// few times a second (on the thread of an offer, and once more on the thread
// of the drop warnings when the offers stop) settles and logs the drops of
// those that do not. What takes a walk over the log (a reader with room that
// has stopped taking and may have lost some) is done on the warnings' thread.
class LogChannels {
 public:
  // A channel that drops events (full, or disabled) logs the first, then at
  // most one line per `logInterval` with the number dropped since; what its
  // last line did not tell is told when its line's time comes, also once its
  // drops have stopped, and when its queue ends. Those lines are among the
  // few per interval that `warnings` allows (by default the registry's own,
  // of `logInterval`); past them their counts go into one line per interval
  // with the sum. The log charges `budget`.
  explicit LogChannels(std::chrono::steady_clock::duration logInterval = util::log::kDropLogInterval,
                       std::shared_ptr<EventBudget> budget = QueuedEventBudget(),
                       std::shared_ptr<util::log::DropWarnings> warnings = nullptr);
  ~LogChannels();
  LogChannels(const LogChannels&) = delete;
  LogChannels& operator=(const LogChannels&) = delete;

  // A new, disabled channel. Empty filters accept everything. A negative
  // queue size, or one above kMaxQueueSize, is refused, and so are event
  // codes that CheckFilterCodes refuses.
  util::err::Result<std::uint32_t> Make(const std::vector<std::uint32_t>& deviceIDs,
                                        const std::vector<std::uint32_t>& eventCodes, std::int32_t queueSize);
  // Enables the channel and gives its queue: it takes the events that come
  // from now on.
  util::err::Result<EventQueuePtr> Start(std::uint32_t id);
  // Disables the channel; its queue keeps what it admitted.
  util::err::Status Stop(std::uint32_t id);
  // Closes the queue and removes the channel.
  util::err::Status Delete(std::uint32_t id);
  // Appends the event to the log. A channel whose filters accept it gets it
  // when its queue has room at its reader's next take; one that does not
  // accept it never sees it.
  void Send(const EventPtr& event);

  std::size_t Size() const;
  const std::shared_ptr<EventBudget>& Budget() const { return budget_; }

  // The work of the offers so far, for tests: readers looked at by offers
  // (woken, or passed over as no longer waiting), disabled channels looked
  // at, and the periodic passes over every channel.
  struct Work {
    std::uint64_t readers = 0;
    std::uint64_t disabled = 0;
    std::uint64_t passes = 0;
  };
  Work OfferWork() const;

 private:
  struct Channel {
    Channel(std::vector<std::uint32_t> devices, std::vector<std::uint32_t> codes, EventQueuePtr q,
            std::chrono::steady_clock::duration logInterval, std::shared_ptr<util::log::DropWarnings> warnings);
    const std::vector<std::uint32_t> deviceFilter;
    const std::vector<std::uint32_t> eventFilter;
    const EventQueuePtr queue;
    bool enabled = false;            // under mu_
    std::mutex mu;
    util::log::DropLog disabledLog;  // under mu
    EventPtr lastSkipped;            // under mu, for the line of the rest
  };
  using Snapshot = std::vector<std::pair<std::uint32_t, std::shared_ptr<Channel>>>;

  // Under mu_: the disabled channels, for the offers' warnings.
  void PublishLocked();
  util::err::Result<EventQueuePtr> StartLocked(std::uint32_t id, std::shared_ptr<Channel>& skipped);
  // Writes what the channel skipped while disabled and has not told.
  static void TellSkipped(Channel& ch, std::uint32_t id);

  const std::chrono::steady_clock::duration logInterval_;
  const std::shared_ptr<EventBudget> budget_;
  const std::shared_ptr<util::log::DropWarnings> warnings_;
  const std::shared_ptr<SharedLog> log_;
  mutable std::mutex mu_;  // chans_ and rng_; never held while an event is offered
  std::unordered_map<std::uint32_t, std::shared_ptr<Channel>> chans_;
  std::mt19937 rng_;
  mutable std::mutex snapMu_;  // held only to read or swap disabled_
  std::shared_ptr<const Snapshot> disabled_;
  std::atomic<bool> anyDisabled_{false};
  std::atomic<std::uint64_t> disabledWork_{0};
};

}  // namespace relvane::proto::command::event
