#include "proto/command/event/monitor.h"

#include <algorithm>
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

// Moves up to `max` of the queued events to `out`, oldest first, and counts
// them as taken. The caller holds the queue's lock.
void takeLocked(std::deque<EventPtr>& items, std::vector<EventPtr>& out, std::size_t max) {
  const std::size_t n = std::min(max, items.size());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(items.front()));
    items.pop_front();
  }
  counters().taken.fetch_add(n, std::memory_order_relaxed);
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
      std::fprintf(stderr, "event stages: t=%lld received=%llu queued=%llu dropped=%llu taken=%llu\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(next - start).count()),
                   static_cast<unsigned long long>(now.received - last.received),
                   static_cast<unsigned long long>(now.queued - last.queued),
                   static_cast<unsigned long long>(now.dropped - last.dropped),
                   static_cast<unsigned long long>(now.taken - last.taken));
      std::fflush(stderr);
      last = now;
    }
  };
  // A diagnostic: without a thread for it, the gateway runs without it.
  if (auto st = util::thread::StartDetached(report); !st) util::log::Warn(st.error().Text());
}

// ---------------------------------------------------------------- queue

bool EventQueue::TryPush(EventPtr event) {
  std::function<void()> notify;
  const bool pushed = TryPushDeferWake(std::move(event), notify);
  if (notify) notify();
  return pushed;
}

bool EventQueue::TryPushDeferWake(EventPtr event, std::function<void()>& notify) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(event));
    // A reader that is busy will find the event on its next look; only a
    // sleeping one needs waking.
    wake = readerWaits_;
    notify.swap(wake_);
  }
  if (wake) cv_.notify_one();
  return true;
}

EventQueue::Wait EventQueue::TakeOrNotify(std::vector<EventPtr>& out, std::size_t max, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = nullptr;
  if (items_.empty()) {
    if (closed_) return Wait::kClosed;
    wake_ = std::move(wake);
    return Wait::kTimeout;
  }
  takeLocked(items_, out, max);
  return Wait::kValue;
}

void EventQueue::ForgetNotify() {
  std::function<void()> old;
  std::lock_guard lock(mu_);
  old.swap(wake_);
}

EventQueue::Wait EventQueue::PopFor(std::chrono::milliseconds timeout, std::vector<EventPtr>& out,
                                    std::size_t max) {
  std::unique_lock lock(mu_);
  if (items_.empty() && !closed_) {
    readerWaits_ = true;
    cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    readerWaits_ = false;
  }
  if (items_.empty()) return closed_ ? Wait::kClosed : Wait::kTimeout;
  takeLocked(items_, out, max);
  return Wait::kValue;
}

void EventQueue::Close() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    notify.swap(wake_);
  }
  cv_.notify_all();
  if (notify) notify();
}

bool EventQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool EventQueue::Full() const {
  std::lock_guard lock(mu_);
  return items_.size() >= capacity_;
}

std::size_t EventQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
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

}  // namespace

Status CheckFilterCodes(const std::vector<std::uint32_t>& eventCodes) {
  for (auto code : eventCodes) {
    if (code > 0xFFFF) return Fail(util::err::Errorf("Too large event code: {} > {}", code, 0xFFFF));
  }
  return util::err::Ok();
}

LogChannels::LogChannels(std::chrono::steady_clock::duration logInterval)
    : logInterval_(logInterval),
      rng_(static_cast<std::mt19937::result_type>(
          std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1))) {}

Result<std::uint32_t> LogChannels::Make(const std::vector<std::uint32_t>& deviceIDs,
                                        const std::vector<std::uint32_t>& eventCodes, std::int32_t queueSize) {
  if (queueSize < 0) return Fail(fmt::format("Invalid queue size: {}", queueSize));
  if (queueSize > kMaxQueueSize)
    return Fail(fmt::format("Queue size {} is over the limit of {}", queueSize, kMaxQueueSize));
  if (auto st = CheckFilterCodes(eventCodes); !st) return Fail(st.error());
  auto ch = std::make_unique<Channel>();
  ch->fullLog = util::log::DropLog(logInterval_);
  ch->disabledLog = util::log::DropLog(logInterval_);
  ch->queue = std::make_shared<EventQueue>(static_cast<std::size_t>(queueSize));
  ch->deviceFilter = deviceIDs;
  ch->eventFilter = eventCodes;
  std::unique_lock lock(mu_);
  // A drawn id that is taken would replace a live channel, whose reader then
  // never saw its queue end: draw again.
  std::uint32_t id = 0;
  do {
    id = static_cast<std::uint32_t>(rng_());
  } while (chans_.contains(id));
  chans_.emplace(id, std::move(ch));
  return id;
}

Result<EventQueuePtr> LogChannels::Start(std::uint32_t id) {
  std::unique_lock lock(mu_);
  auto it = chans_.find(id);
  if (it == chans_.end()) return std::unexpected(NoChan(id));
  std::lock_guard chLock(it->second->mu);
  it->second->enabled = true;
  return it->second->queue;
}

Status LogChannels::Stop(std::uint32_t id) {
  std::unique_lock lock(mu_);
  auto it = chans_.find(id);
  if (it == chans_.end()) return Fail(NoChan(id));
  std::lock_guard chLock(it->second->mu);
  it->second->enabled = false;
  return util::err::Ok();
}

Status LogChannels::Delete(std::uint32_t id) {
  std::unique_lock lock(mu_);
  auto it = chans_.find(id);
  if (it == chans_.end()) return Fail(NoChan(id));
  {
    std::lock_guard chLock(it->second->mu);
    it->second->queue->Close();
  }
  chans_.erase(it);
  return util::err::Ok();
}

void LogChannels::Send(const EventPtr& event) {
  std::vector<std::function<void()>> wakes;
  std::shared_lock lock(mu_);
  for (auto& [id, ch] : chans_) {
    std::lock_guard chLock(ch->mu);
    // A channel that keeps dropping logs its first drop, then a line with
    // a count now and then: one per event would let a reader that does not
    // read write the log without end.
    if (!ch->enabled) {
      if (util::log::Enabled(util::log::Level::Warn)) {
        if (auto n = ch->disabledLog.Drop()) {
          util::log::WithEvent(*event).Warn(
              util::log::DropText(fmt::format("Monitoring for {} is disabled", id), n, "events skipped"));
        }
      }
      continue;
    }
    // Room is checked and taken under the channel's lock, which every
    // producer of this queue holds, so the push below never fails for want
    // of room.
    if (ch->queue->Full()) {
      ch->queue->CountDrop();
      counters().dropped.fetch_add(1, std::memory_order_relaxed);
      if (util::log::Enabled(util::log::Level::Warn)) {
        if (auto n = ch->fullLog.Drop()) {
          util::log::WithEvent(*event).Warn(
              util::log::DropText(fmt::format("Monitoring queue for {} is full", id), n, "events dropped"));
        }
      }
      continue;
    }
    if (!Accepts(ch->deviceFilter, ch->eventFilter, event->Event)) continue;
    std::function<void()> wake;
    if (ch->queue->TryPushDeferWake(event, wake)) counters().queued.fetch_add(1, std::memory_order_relaxed);
    if (wake) wakes.push_back(std::move(wake));
  }
  lock.unlock();
  // A waiting stream's wake-up hands the stream to the thread that writes
  // the streams; it runs with none of the registry's locks held, so the links
  // feeding the other channels (and this one) never wait for a stream.
  for (auto& w : wakes) w();
}

std::size_t LogChannels::Size() const {
  std::shared_lock lock(mu_);
  return chans_.size();
}

}  // namespace relvane::proto::command::event
