#include "proto/command/lock/record_lock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>

#include "util/thread/waits.h"

namespace relvane::proto::command::lock {

namespace {

// A key orders by device, then kind: the one global order of acquisition.
std::uint64_t Packed(const Key& k) {
  return (static_cast<std::uint64_t>(k.deviceID) << 8) | static_cast<std::uint64_t>(k.kind);
}

std::vector<std::uint64_t> Ordered(std::span<const Key> keys) {
  std::vector<std::uint64_t> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(Packed(k));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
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

std::vector<Key> KeysOf(std::span<const std::uint32_t> deviceIDs, Kinds kinds) {
  std::vector<Key> out;
  out.reserve(deviceIDs.size() * kinds.size());
  for (auto id : deviceIDs)
    for (auto k : kinds) out.push_back(Key{id, k});
  return out;
}

struct RecordLocks::Acquisition {
  std::vector<std::uint64_t> keys;
  std::size_t next = 0;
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
  // Last taken, first given back.
  for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) table_->Unlock(*it);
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

bool RecordLocks::TakeOrQueue(std::uint64_t key, std::move_only_function<void()>& wake) {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto [it, inserted] = s.held.try_emplace(key);
  if (inserted) return true;
  it->second.waiters.push_back(std::move(wake));
  return false;
}

void RecordLocks::Unlock(std::uint64_t key) {
  std::move_only_function<void()> next;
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
  next();
}

void RecordLocks::Continue(RecordLocks* table, std::shared_ptr<Acquisition> acq) {
  while (acq->next < acq->keys.size()) {
    const std::uint64_t key = acq->keys[acq->next];
    ++acq->next;
    std::move_only_function<void()> wake = [table, acq] { Continue(table, acq); };
    if (!table->TakeOrQueue(key, wake)) return;  // resumed by whoever hands the key over
  }
  Held held;
  held.table_ = table;
  held.keys_ = std::move(acq->keys);
  auto granted = std::move(acq->granted);
  granted(std::move(held));
}

void RecordLocks::LockAsync(std::span<const Key> keys, Granted granted) {
  auto acq = std::make_shared<Acquisition>();
  acq->keys = Ordered(keys);
  acq->granted = std::move(granted);
  Continue(this, std::move(acq));
}

Held RecordLocks::Lock(std::span<const Key> keys) {
  util::thread::CheckMayWait("a record lock");
  if (HeldByThisThread()->load() > 0) util::thread::WaitRuleBroken("A thread that holds record locks waits for more: take them in one request");
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Held> held;
  };
  auto slot = std::make_shared<Slot>();
  LockAsync(keys, [slot](Held h) {
    std::lock_guard lock(slot->mu);
    slot->held.emplace(std::move(h));
    slot->cv.notify_one();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->held.has_value(); });
  Held out = std::move(*slot->held);
  out.owner_ = HeldByThisThread();
  ++*out.owner_;
  return out;
}

std::size_t RecordLocks::Size() {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.held.size();
  }
  return n;
}

RecordLocks& GetRecordLocks() {
  static RecordLocks locks;
  return locks;
}

}  // namespace relvane::proto::command::lock
