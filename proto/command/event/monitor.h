#pragma once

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
#include <shared_mutex>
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
namespace relvane::proto::command::event {

// One pushed event with its temperature, shared read-only by every queue
// that takes it.
using EventPtr = std::shared_ptr<const data::VL2EventWithTemperature>;

// The largest queue a subscriber may ask for.
inline constexpr std::int32_t kMaxQueueSize = 65536;

// The queue of one channel: first in, first out, with a fixed capacity that
// is never allocated up front. Producers never wait: an event that finds the
// queue full (a capacity of 0 is always full) or closed is refused. The one
// reader waits; after Close it still gets what is queued, then the end.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  bool TryPush(EventPtr event);
  // As TryPush, but a waiting reader's `wake` (see TakeOrNotify) is handed to
  // the caller in `wake` instead of being called here, so the caller can call
  // it once it holds no lock of its own.
  bool TryPushDeferWake(EventPtr event, std::function<void()>& wake);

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
  bool Closed() const;
  // Events the registry could not queue here because the queue was full.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  void CountDrop() { dropped_.fetch_add(1, std::memory_order_relaxed); }
  bool Full() const;
  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EventPtr> items_;
  bool readerWaits_ = false;
  std::function<void()> wake_;
  bool closed_ = false;
  std::atomic<std::uint64_t> dropped_{0};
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
// prints each second what every stage passed in that second, on stderr:
//   event stages: t=12 received=... queued=... dropped=... taken=...
// Without it nothing starts. Called once at start-up.
void StartRealtimeCountReport();

// The codes of a real-time filter are compared with an event's 16-bit code
// (by its main code, the high byte): a wider code would stand for the code
// of its low 16 bits, another filter than the one named. The first such code
// is refused, "Too large event code: <code> > 65535".
util::err::Status CheckFilterCodes(const std::vector<std::uint32_t>& eventCodes);

// The registry of channels, by a random 32-bit id that is unique among the
// channels registered.
class LogChannels {
 public:
  // A channel that drops events (full, or disabled) logs the first, then at
  // most one line per `logInterval` with the number dropped since.
  explicit LogChannels(std::chrono::steady_clock::duration logInterval = util::log::kDropLogInterval);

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
  // Offers the event to every channel.
  void Send(const EventPtr& event);

  std::size_t Size() const;

 private:
  struct Channel {
    std::mutex mu;
    bool enabled = false;
    EventQueuePtr queue;
    std::vector<std::uint32_t> deviceFilter;
    std::vector<std::uint32_t> eventFilter;
    util::log::DropLog fullLog;      // under mu
    util::log::DropLog disabledLog;  // under mu
  };

  const std::chrono::steady_clock::duration logInterval_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, std::unique_ptr<Channel>> chans_;
  std::mt19937 rng_;
};

}  // namespace relvane::proto::command::event
