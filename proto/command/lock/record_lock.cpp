#include "proto/command/lock/record_lock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "proto/command/timeouts.h"
#include "util/thread/call.h"
#include "util/thread/call_watch.h"
#include "util/thread/waits.h"

namespace relvane::proto::command::lock {

namespace {

using util::err::Code;
using util::err::Error;
using Clock = std::chrono::steady_clock;

// How long a granted request may take to reach its waiter: the grant is
// handed over by the thread that marked it, at once, so this is a bound that
// a working gateway never reaches.
constexpr auto kHandOver = std::chrono::seconds(2);

// A key orders by device, then kind: the one global order of acquisition.
std::uint64_t Packed(const Key& k) {
  return (static_cast<std::uint64_t>(k.deviceID) << 8) | static_cast<std::uint64_t>(k.kind);
}
std::uint32_t DeviceOf(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 8); }

std::vector<std::uint64_t> Ordered(std::span<const Key> keys) {
  std::vector<std::uint64_t> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(Packed(k));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The devices of ordered keys, each once, in order.
std::vector<std::uint32_t> DevicesOf(const std::vector<std::uint64_t>& ordered) {
  std::vector<std::uint32_t> out;
  for (auto k : ordered)
    if (out.empty() || out.back() != DeviceOf(k)) out.push_back(DeviceOf(k));
  return out;
}

// Blocking requests the calling thread holds (a second one while holding
// the first could take keys out of order). Shared with the requests' Held,
// which may be released on another thread.
std::shared_ptr<std::atomic<int>>& HeldByThisThread() {
  thread_local auto count = std::make_shared<std::atomic<int>>(0);
  return count;
}

}  // namespace

Error BusyError(std::uint32_t deviceID) {
  return Error(fmt::format("device {} is busy with another write", deviceID), Code::kUnavailable);
}

Error GaveUpError(util::thread::CallEnd end, std::uint32_t deviceID) {
  if (end == util::thread::CallEnd::kNone) return BusyError(deviceID);
  return util::thread::CallEndedError(end, deviceID);
}

std::vector<Key> KeysOf(std::span<const std::uint32_t> deviceIDs, Kinds kinds) {
  std::vector<Key> out;
  out.reserve(deviceIDs.size() * kinds.size());
  for (auto id : deviceIDs)
    for (auto k : kinds) out.push_back(Key{id, k});
  return out;
}

// One request. Its lock is held while it moves on (takes the next key, is
// granted, or is withdrawn), so a withdrawal never races a step; the table's
// shard locks are taken under it, never the other way round.
struct RecordLocks::Acquisition {
  enum class State { kWaiting, kGranted, kWithdrawn };

  std::mutex mu;
  std::vector<std::uint64_t> keys;
  // keys[0, next) are held, the last of them possibly still being handed
  // over while `queued`.
  std::size_t next = 0;
  // In the queue of keys[next - 1].
  bool queued = false;
  State state = State::kWaiting;
  Granted granted;
};

Held::Held(Held&& o) noexcept
    : table_(std::exchange(o.table_, nullptr)), keys_(std::move(o.keys_)), owner_(std::move(o.owner_)) {
  o.keys_.clear();
  o.owner_.reset();
}

Held& Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    Release();
    table_ = std::exchange(o.table_, nullptr);
    keys_ = std::move(o.keys_);
    o.keys_.clear();
    owner_ = std::move(o.owner_);
    o.owner_.reset();
  }
  return *this;
}

void Held::Release() {
  if (table_ == nullptr) return;
  table_->UnlockAll(keys_);
  keys_.clear();
  table_ = nullptr;
  if (owner_) --*owner_;
  owner_.reset();
}

RecordLocks::Shard& RecordLocks::ShardOf(std::uint64_t key) {
  // Neighbouring devices land in different shards; the kind bits mix in too.
  const std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
  return shards_[static_cast<std::size_t>(h >> 58) % kShards];
}

bool RecordLocks::TakeOrQueue(std::uint64_t key, const std::shared_ptr<Acquisition>& acq) {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto [it, inserted] = s.held.try_emplace(key);
  if (inserted) return true;
  it->second.waiters.push_back(acq);
  return false;
}

bool RecordLocks::Dequeue(std::uint64_t key, const Acquisition* acq) {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.held.find(key);
  if (it == s.held.end()) return false;
  auto& w = it->second.waiters;
  auto found = std::find_if(w.begin(), w.end(), [acq](const auto& p) { return p.get() == acq; });
  if (found == w.end()) return false;
  w.erase(found);
  return true;
}

void RecordLocks::Unlock(std::uint64_t key) {
  std::shared_ptr<Acquisition> next;
  {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.held.find(key);
    if (it == s.held.end()) return;
    if (it->second.waiters.empty()) {
      s.held.erase(it);
      return;
    }
    // Handed over: the entry stays, now held by the next waiter.
    next = std::move(it->second.waiters.front());
    it->second.waiters.pop_front();
  }
  Continue(this, next);
}

void RecordLocks::UnlockAll(const std::vector<std::uint64_t>& keys) {
  // Last taken, first given back.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) Unlock(*it);
}

void RecordLocks::Continue(RecordLocks* table, const std::shared_ptr<Acquisition>& acq) {
  std::vector<std::uint64_t> giveBack;
  Granted granted;
  Held held;
  {
    std::lock_guard lock(acq->mu);
    acq->queued = false;
    if (acq->state == Acquisition::State::kWithdrawn) {
      // Withdrawn while its last key was being handed over: that key and the
      // ones before it go on to their next waiters.
      giveBack.assign(acq->keys.begin(), acq->keys.begin() + static_cast<std::ptrdiff_t>(acq->next));
    } else {
      while (acq->next < acq->keys.size()) {
        const std::uint64_t key = acq->keys[acq->next];
        ++acq->next;
        if (!table->TakeOrQueue(key, acq)) {
          acq->queued = true;  // resumed by whoever hands the key over
          return;
        }
      }
      acq->state = Acquisition::State::kGranted;
      held.table_ = table;
      held.keys_ = std::move(acq->keys);
      granted = std::move(acq->granted);
    }
  }
  if (!giveBack.empty()) {
    table->UnlockAll(giveBack);
    return;
  }
  if (granted) granted(std::move(held));
}

bool RecordLocks::Pending::Withdraw() {
  if (!acq_) return false;
  auto acq = std::move(acq_);
  std::vector<std::uint64_t> giveBack;
  {
    std::lock_guard lock(acq->mu);
    if (acq->state != Acquisition::State::kWaiting) return acq->state == Acquisition::State::kWithdrawn;
    acq->state = Acquisition::State::kWithdrawn;
    acq->granted = nullptr;
    // Not queued means the key it waited for is being handed to it right
    // now: the hand-over sees the withdrawal and gives everything back.
    if (acq->queued && table_->Dequeue(acq->keys[acq->next - 1], acq.get())) {
      acq->queued = false;
      giveBack.assign(acq->keys.begin(), acq->keys.begin() + static_cast<std::ptrdiff_t>(acq->next - 1));
    }
  }
  table_->UnlockAll(giveBack);
  return true;
}

bool RecordLocks::Pending::Waiting() const {
  if (!acq_) return false;
  std::lock_guard lock(acq_->mu);
  return acq_->state == Acquisition::State::kWaiting;
}

RecordLocks::Pending RecordLocks::LockAsync(std::span<const Key> keys, Granted granted) {
  auto acq = std::make_shared<Acquisition>();
  acq->keys = Ordered(keys);
  acq->granted = std::move(granted);
  Continue(this, acq);
  Pending p;
  p.table_ = this;
  p.acq_ = std::move(acq);
  return p;
}

std::optional<Error> RecordLocks::EnterWait(std::span<const std::uint32_t> devices, bool thread) {
  std::lock_guard lock(waitMu_);
  if (thread && waitingTotal_ >= limits_.total) {
    return Error(fmt::format("Too many calls wait for busy devices: device {} is refused",
                             devices.empty() ? 0 : devices.front()),
                 Code::kResourceExhausted);
  }
  for (auto id : devices) {
    auto it = waitingPerDevice_.find(id);
    if (it != waitingPerDevice_.end() && it->second >= limits_.perDevice) {
      return Error(fmt::format("Too many calls wait for device {}", id), Code::kResourceExhausted);
    }
  }
  if (thread) ++waitingTotal_;
  for (auto id : devices) ++waitingPerDevice_[id];
  return std::nullopt;
}

void RecordLocks::LeaveWait(std::span<const std::uint32_t> devices, bool thread) {
  std::lock_guard lock(waitMu_);
  if (thread) --waitingTotal_;
  for (auto id : devices) {
    auto it = waitingPerDevice_.find(id);
    if (it != waitingPerDevice_.end() && --it->second == 0) waitingPerDevice_.erase(it);
  }
}

std::chrono::milliseconds RecordLocks::MaxWait() const {
  if (const auto fixed = maxWaitMs_.load(std::memory_order_relaxed); fixed > 0) return std::chrono::milliseconds(fixed);
  return std::chrono::milliseconds(std::max<std::int64_t>(LongCmdTimeout(), 0));
}

Clock::time_point RecordLocks::WaitEndOfCall(Clock::time_point now) const {
  const auto deadline = util::thread::CurrentCallDeadline();
  if (deadline != Clock::time_point::max()) return deadline;
  return util::thread::CurrentCallStart(now) + MaxWait();
}

void RecordLocks::SetMaxWait(std::chrono::milliseconds bound) {
  maxWaitMs_.store(bound.count(), std::memory_order_relaxed);
}

void RecordLocks::SetWaitLimits(WaitLimits limits) {
  std::lock_guard lock(waitMu_);
  limits_ = limits;
}

WaitLimits RecordLocks::GetWaitLimits() {
  std::lock_guard lock(waitMu_);
  return limits_;
}

util::err::Result<Held> RecordLocks::Lock(std::span<const Key> keys) {
  util::thread::CheckMayWait("a record lock");
  if (HeldByThisThread()->load() > 0) util::thread::WaitRuleBroken("A thread that holds record locks waits for more: take them in one request");
  const auto start = Clock::now();
  const auto devices = DevicesOf(Ordered(keys));
  if (devices.empty()) return Held{};
  // A call that has ended already waits for nothing.
  if (const auto end = util::thread::CurrentCallEnd(start); end != util::thread::CallEnd::kNone) {
    return util::err::Fail(GaveUpError(end, devices.front()));
  }

  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Held> held;
  };
  auto slot = std::make_shared<Slot>();
  auto pending = LockAsync(keys, [slot](Held h) {
    std::lock_guard lock(slot->mu);
    slot->held.emplace(std::move(h));
    slot->cv.notify_one();
  });
  // Once the request is no longer waiting its grant is on its way: the
  // granting thread hands it over right after marking it, with nothing in
  // between that waits. The hand-over is bounded all the same; one that has
  // not come by then is given back by the slot when it does come.
  const auto take = [&slot, &devices]() -> util::err::Result<Held> {
    std::unique_lock lock(slot->mu);
    if (!slot->cv.wait_for(lock, kHandOver, [&] { return slot->held.has_value(); })) {
      return util::err::Fail(BusyError(devices.front()));
    }
    return std::move(*slot->held);
  };
  // The locks go to the call only while it is still wanted: a caller that
  // cancelled, or whose deadline passed, while its grant was on its way
  // gets its end, and the locks go straight on to the next waiter, so
  // nothing is sent for it.
  const auto takeOwned = [&]() -> util::err::Result<Held> {
    auto held = take();
    if (!held) return held;
    // Asked afresh: the cancel test's last answer may predate the grant.
    if (const auto end = util::thread::CurrentCallEndNow(); end != util::thread::CallEnd::kNone) {
      held->Release();
      return util::err::Fail(GaveUpError(end, devices.front()));
    }
    held->owner_ = HeldByThisThread();
    ++*held->owner_;
    return held;
  };
  if (!pending.Waiting()) return takeOwned();

  // It has to wait: a thread that answers no one else meanwhile.
  if (auto refused = EnterWait(devices)) {
    // Granted in the meantime after all: no wait is needed.
    if (!pending.Withdraw()) return takeOwned();
    return util::err::Fail(std::move(*refused));
  }
  const auto until = WaitEndOfCall(start);
  std::optional<Error> gaveUp;
  {
    // The call's cancel wakes the wait (the grant itself is checked once
    // more before it is taken); nothing looks at it in between.
    const util::thread::CallEndWait watch(util::thread::CurrentCall(), [slot] {
      std::lock_guard lock(slot->mu);
      slot->cv.notify_one();
    });
    std::unique_lock lock(slot->mu);
    while (!slot->held) {
      const auto now = Clock::now();
      if (const auto end = util::thread::CurrentCallEnd(now); end != util::thread::CallEnd::kNone) {
        gaveUp = GaveUpError(end, devices.front());
        break;
      }
      if (now >= until) {
        gaveUp = BusyError(devices.front());  // the gateway's bound: a deadline ends above
        break;
      }
      slot->cv.wait_until(lock, std::min(until, watch.Until(now)));
    }
  }
  LeaveWait(devices);
  if (!gaveUp) return takeOwned();
  if (pending.Withdraw()) return util::err::Fail(std::move(*gaveUp));
  // Granted as it gave up: the locks go straight on to the next waiter, and
  // nothing is sent for a call that has ended.
  if (auto held = take()) held->Release();
  return util::err::Fail(std::move(*gaveUp));
}

std::size_t RecordLocks::Size() {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.held.size();
  }
  return n;
}

std::size_t RecordLocks::Waiting() {
  std::lock_guard lock(waitMu_);
  return waitingTotal_;
}

RecordLocks& GetRecordLocks() {
  static RecordLocks locks;
  return locks;
}

}  // namespace relvane::proto::command::lock
