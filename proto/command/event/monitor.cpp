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
// them as taken; how many. The caller holds the queue's lock.
std::size_t takeLocked(std::deque<EventPtr>& items, std::vector<EventPtr>& out, std::size_t max) {
  const std::size_t n = std::min(max, items.size());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(items.front()));
    items.pop_front();
  }
  counters().taken.fetch_add(n, std::memory_order_relaxed);
  return n;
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

// ---------------------------------------------------------------- queue

EventQueue::~EventQueue() { GiveLocked(items_.size()); }

void EventQueue::GiveLocked(std::size_t entries) {
  if (budget_ && entries > 0) budget_->Give(entries * kQueuedEntryBytes);
}

EventQueue::Push EventQueue::TryPush(EventPtr event, std::size_t limit) {
  std::function<void()> notify;
  const Push pushed = TryPushDeferWake(std::move(event), notify, limit);
  if (notify) notify();
  return pushed;
}

EventQueue::Push EventQueue::TryPushDeferWake(EventPtr event, std::function<void()>& notify, std::size_t limit) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Push::kClosed;
    if (items_.size() >= capacity_ || items_.size() + lent_ >= limit) return Push::kFull;
    if (budget_ && !budget_->TryTake(kQueuedEntryBytes)) return Push::kOverBudget;
    items_.push_back(std::move(event));
    size_.store(items_.size(), std::memory_order_relaxed);
    held_.store(items_.size() + lent_, std::memory_order_relaxed);
    // A reader that is busy will find the event on its next look; only a
    // sleeping one needs waking.
    wake = readerWaits_;
    notify.swap(wake_);
  }
  if (wake) cv_.notify_one();
  return Push::kQueued;
}

void EventQueue::ReturnLentLocked() {
  lent_ = 0;
  size_.store(items_.size(), std::memory_order_relaxed);
  held_.store(items_.size(), std::memory_order_relaxed);
}

EventQueue::Wait EventQueue::TakeOrNotify(std::vector<EventPtr>& out, std::size_t max, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = nullptr;
  ReturnLentLocked();
  if (items_.empty()) {
    if (closed_) return Wait::kClosed;
    wake_ = std::move(wake);
    return Wait::kTimeout;
  }
  lent_ = takeLocked(items_, out, max);
  size_.store(items_.size(), std::memory_order_relaxed);
  held_.store(items_.size() + lent_, std::memory_order_relaxed);
  GiveLocked(lent_);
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
  ReturnLentLocked();
  if (items_.empty() && !closed_) {
    readerWaits_ = true;
    cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    readerWaits_ = false;
  }
  if (items_.empty()) return closed_ ? Wait::kClosed : Wait::kTimeout;
  lent_ = takeLocked(items_, out, max);
  size_.store(items_.size(), std::memory_order_relaxed);
  held_.store(items_.size() + lent_, std::memory_order_relaxed);
  GiveLocked(lent_);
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

void EventQueue::Discard() {
  std::deque<EventPtr> dropped;
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    GiveLocked(items_.size());
    dropped.swap(items_);
    ReturnLentLocked();
    notify.swap(wake_);
  }
  cv_.notify_all();
  if (notify) notify();
  // The events go here, outside the lock; the last reference to one gives
  // its own charge back.
}

namespace {
// The drop slot of the calling thread: threads take slots in turn.
std::size_t dropSlot(std::size_t slots) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot % slots;
}
}  // namespace

void EventQueue::CountDrop(std::uint64_t n) {
  dropped_[dropSlot(kDropSlots)].n.fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t EventQueue::Dropped() const {
  std::uint64_t n = 0;
  for (const auto& s : dropped_) n += s.n.load(std::memory_order_relaxed);
  return n;
}

std::size_t EventQueue::Trim(std::size_t keep) {
  std::vector<EventPtr> dropped;
  {
    std::lock_guard lock(mu_);
    while (!items_.empty() && items_.size() + lent_ > keep) {
      dropped.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    GiveLocked(dropped.size());
    size_.store(items_.size(), std::memory_order_relaxed);
    held_.store(items_.size() + lent_, std::memory_order_relaxed);
  }
  return dropped.size();
}

bool EventQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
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

// What keeps an event's charge: the queues hold references that share this
// block and point at the event, so the charge goes back with the last of
// them.
struct Charge {
  EventPtr event;
  std::shared_ptr<EventBudget> budget;
  Charge(EventPtr e, std::shared_ptr<EventBudget> b) : event(std::move(e)), budget(std::move(b)) {}
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { budget->Give(kQueuedEventBytes); }
};

}  // namespace

Status CheckFilterCodes(const std::vector<std::uint32_t>& eventCodes) {
  for (auto code : eventCodes) {
    if (code > 0xFFFF) return Fail(util::err::Errorf("Too large event code: {} > {}", code, 0xFFFF));
  }
  return util::err::Ok();
}

LogChannels::LogChannels(std::chrono::steady_clock::duration logInterval, std::shared_ptr<EventBudget> budget)
    : logInterval_(logInterval),
      budget_(std::move(budget)),
      rng_(static_cast<std::mt19937::result_type>(
          std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1))),
      snap_(std::make_shared<const Snapshot>()) {}

void LogChannels::PublishLocked() {
  auto snap = std::make_shared<Snapshot>();
  snap->reserve(chans_.size());
  for (const auto& [id, ch] : chans_) snap->emplace_back(id, ch);
  std::shared_ptr<const Snapshot> old;
  std::lock_guard lock(snapMu_);
  old = std::exchange(snap_, std::move(snap));
}

std::shared_ptr<const LogChannels::Snapshot> LogChannels::Current() const {
  std::lock_guard lock(snapMu_);
  return snap_;
}

Result<std::uint32_t> LogChannels::Make(const std::vector<std::uint32_t>& deviceIDs,
                                        const std::vector<std::uint32_t>& eventCodes, std::int32_t queueSize) {
  if (queueSize < 0) return Fail(fmt::format("Invalid queue size: {}", queueSize));
  if (queueSize > kMaxQueueSize)
    return Fail(fmt::format("Queue size {} is over the limit of {}", queueSize, kMaxQueueSize));
  if (auto st = CheckFilterCodes(eventCodes); !st) return Fail(st.error());
  auto ch = std::make_shared<Channel>(deviceIDs, eventCodes,
                                      std::make_shared<EventQueue>(static_cast<std::size_t>(queueSize), budget_),
                                      logInterval_);
  std::lock_guard lock(mu_);
  // A drawn id that is taken would replace a live channel, whose reader then
  // never saw its queue end: draw again.
  std::uint32_t id = 0;
  do {
    id = static_cast<std::uint32_t>(rng_());
  } while (chans_.contains(id));
  chans_.emplace(id, std::move(ch));
  PublishLocked();
  return id;
}

Result<EventQueuePtr> LogChannels::Start(std::uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = chans_.find(id);
  if (it == chans_.end()) return std::unexpected(NoChan(id));
  it->second->enabled.store(true, std::memory_order_release);
  return it->second->queue;
}

Status LogChannels::Stop(std::uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = chans_.find(id);
  if (it == chans_.end()) return Fail(NoChan(id));
  it->second->enabled.store(false, std::memory_order_release);
  return util::err::Ok();
}

Status LogChannels::Delete(std::uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = chans_.find(id);
  if (it == chans_.end()) return Fail(NoChan(id));
  // The reader keeps the queue as long as it wants it. A producer that
  // still finds the channel in a snapshot finds its queue closed.
  it->second->deleted.store(true, std::memory_order_release);
  it->second->queue->Close();
  chans_.erase(it);
  PublishLocked();
  return util::err::Ok();
}

EventPtr LogChannels::Charged(const EventPtr& event) const {
  if (!budget_) return event;
  if (!budget_->TryTake(kQueuedEventBytes)) return nullptr;
  auto charge = std::make_shared<Charge>(event, budget_);
  return EventPtr(charge, charge->event.get());
}

void LogChannels::Dropped(std::uint32_t id, Channel& ch, const EventPtr& event, std::uint64_t n, Offer& offer) const {
  ch.queue->CountDrop(n);
  offer.dropped += n;
  std::int64_t& now = offer.now;
  // A channel that keeps dropping logs its first drop, then a line with a
  // count now and then: one per event would let a reader that does not read
  // write the log without end.
  if (!util::log::Enabled(util::log::Level::Warn)) return;
  if (now == 0) now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (now < ch.fullLogDue.load(std::memory_order_relaxed)) return;
  std::uint64_t since = 0;
  {
    std::lock_guard lock(ch.mu);
    if (now < ch.fullLogDue.load(std::memory_order_relaxed)) return;
    const std::uint64_t total = ch.queue->Dropped();
    since = total - ch.fullLogged;
    ch.fullLogged = total;
    ch.fullLogDue.store(now + std::chrono::steady_clock::duration(logInterval_).count(), std::memory_order_relaxed);
  }
  if (since == 0) return;
  auto text = util::log::DropText(fmt::format("Monitoring queue for {} is full", id), since, "events dropped");
  // Entries dropped to make room for another channel are older events of
  // this one: the event on offer, which may not even be this channel's, is
  // not quoted for them.
  if (event) {
    util::log::WithEvent(*event).Warn(text);
  } else {
    util::log::Warn(text);
  }
}

std::uint64_t LogChannels::Reclaim(const Snapshot& snap, std::size_t share, Offer& offer) const {
  std::uint64_t freed = 0;
  for (const auto& [id, ch] : snap) {
    if (ch->queue->Held() <= share) continue;
    if (const std::size_t n = ch->queue->Trim(share); n > 0) {
      Dropped(id, *ch, nullptr, n, offer);
      freed += n;
    }
  }
  return freed;
}

void LogChannels::Send(const EventPtr& event) {
  std::vector<std::function<void()>> wakes;
  const auto snap = Current();
  const std::size_t share = budget_ ? FairShareEntries(budget_->Limit(), snap->size()) : SIZE_MAX;
  // Charged by the first channel that takes it.
  EventPtr queued;
  bool reclaimed = false;
  std::uint64_t queuedCount = 0;
  Offer offer;
  for (const auto& [id, ch] : *snap) {
    // An event the channel does not ask for is nothing to it: not a drop,
    // not a skip, and no lock taken.
    if (!Accepts(ch->deviceFilter, ch->eventFilter, event->Event)) continue;
    if (ch->deleted.load(std::memory_order_acquire)) continue;
    if (!ch->enabled.load(std::memory_order_acquire)) {
      if (util::log::Enabled(util::log::Level::Warn)) {
        std::uint64_t n = 0;
        {
          std::lock_guard lock(ch->mu);
          n = ch->disabledLog.Drop();
        }
        if (n > 0) {
          util::log::WithEvent(*event).Warn(
              util::log::DropText(fmt::format("Monitoring for {} is disabled", id), n, "events skipped"));
        }
      }
      continue;
    }
    // A channel whose reader does not keep up stays full for as long as
    // events come: passing it over costs a look at one count.
    if (ch->queue->Full(share)) {
      Dropped(id, *ch, event, 1, offer);
      continue;
    }
    if (!queued) queued = Charged(event);
    std::function<void()> wake;
    auto pushed = queued ? ch->queue->TryPushDeferWake(queued, wake, share) : EventQueue::Push::kOverBudget;
    // This channel is under its share, so the budget is spent by channels
    // past theirs (they filled under a larger share, before more channels
    // came): their oldest entries go, once per offer, and the event is
    // offered again.
    if (pushed == EventQueue::Push::kOverBudget && !reclaimed) {
      reclaimed = true;
      if (Reclaim(*snap, share, offer) > 0) {
        if (!queued) queued = Charged(event);
        if (queued) pushed = ch->queue->TryPushDeferWake(queued, wake, share);
      }
    }
    if (pushed == EventQueue::Push::kQueued) {
      ++queuedCount;
    } else if (pushed == EventQueue::Push::kOverBudget || pushed == EventQueue::Push::kFull) {
      // Past the budget the queue counts as full: the subscriber loses the
      // event as it would for want of room in its own queue.
      Dropped(id, *ch, event, 1, offer);
    }
    if (wake) wakes.push_back(std::move(wake));
  }
  if (queuedCount > 0) counters().queued.fetch_add(queuedCount, std::memory_order_relaxed);
  if (offer.dropped > 0) counters().dropped.fetch_add(offer.dropped, std::memory_order_relaxed);
  // A waiting stream's wake-up hands the stream to the thread that writes
  // the streams; it runs with no lock of the registry held, so the links
  // feeding the other channels (and this one) never wait for a stream.
  for (auto& w : wakes) w();
}

std::size_t LogChannels::Size() const {
  std::lock_guard lock(mu_);
  return chans_.size();
}

}  // namespace relvane::proto::command::event
