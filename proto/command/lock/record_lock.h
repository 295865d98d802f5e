#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

// Serialises the writers of one record kind on one device. A call that reads
// a record, changes some fields and writes it back holds the record's lock
// for the whole sequence, and every other writer of that record takes it
// too, so no write lands between the read and the write and gets reverted.
// A reset takes the locks of every kind it changes, so a sequence lands
// wholly before or wholly after it.
//
// Every (device, kind) pair has a lock of its own: two devices, or two kinds
// of one device, never wait for each other. The table holds an entry only
// while its lock is held or waited for, so it never outgrows the calls in
// progress.
//
// Rules that keep the gateway from wedging itself:
// - A call takes all the locks it needs at once, in the calling thread, in
//   one global order (device id, then kind), before it queues any work;
//   several kinds of one device are one request here, never two.
// - A pool thread never waits for a lock (checked: see util/thread/waits.h).
//   A multi-device call takes each device's locks without waiting
//   (LockAsync) and starts that device's work once they are granted, so a
//   device whose lock is busy holds up that device only.
// - A lock is released as soon as its device's work ends, not when the
//   whole call ends.
namespace relvane::proto::command::lock {

// The kinds of device record that are written under a lock. The value
// orders the kinds of one device.
enum class RecordKind : std::uint8_t {
  // The system settings record (time zone, time sync and the rest).
  kSystem = 1,
  // The users of the device: their records and every per-user part.
  kUser,
  // The RS-485 record: port settings and the slave list.
  kRS485,
  // The fingerprint configuration record.
  kFinger,
  // The IP records (address settings, connection mode, server address).
  kIP,
  // A parent's list of Wiegand devices, and the gateway's registry entry
  // that mirrors it.
  kWiegandSlaves,
};

// Every kind, in lock order.
inline constexpr std::array kAllKinds{RecordKind::kSystem, RecordKind::kUser, RecordKind::kRS485,
                                      RecordKind::kFinger, RecordKind::kIP,   RecordKind::kWiegandSlaves};

using Kinds = std::span<const RecordKind>;

// One lock: a record kind of one device.
struct Key {
  std::uint32_t deviceID = 0;
  RecordKind kind = RecordKind::kSystem;
};
// The locks of the kinds for each of the devices, as one request.
std::vector<Key> KeysOf(std::span<const std::uint32_t> deviceIDs, Kinds kinds);

class RecordLocks;

// The locks a call holds; released when it goes (from any thread) or by
// Release. Move-only.
class Held {
 public:
  Held() = default;
  Held(Held&& o) noexcept;
  Held& operator=(Held&& o) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { Release(); }

  void Release();
  bool Empty() const { return keys_.empty(); }

 private:
  friend class RecordLocks;
  RecordLocks* table_ = nullptr;
  std::vector<std::uint64_t> keys_;
  // The count of blocking requests held by the thread that made this one.
  std::shared_ptr<std::atomic<int>> owner_;
};

class RecordLocks {
 public:
  using Granted = std::move_only_function<void(Held)>;

  RecordLocks() = default;
  RecordLocks(const RecordLocks&) = delete;
  RecordLocks& operator=(const RecordLocks&) = delete;

  // Waits until every lock of the request is held (taken in the global
  // order, whatever the order given). The calling thread must hold no lock
  // of this table already (one request per call) and must not be a pool
  // thread.
  Held Lock(std::span<const Key> keys);
  Held Lock(std::uint32_t deviceID, RecordKind kind) {
    const Key key{deviceID, kind};
    return Lock(std::span<const Key>(&key, 1));
  }

  // Takes the locks without waiting: `granted` runs once they are all held,
  // at once on this thread when they are free, otherwise on the thread that
  // releases the last of them. It must not block: it hands the locks on.
  void LockAsync(std::span<const Key> keys, Granted granted);

  // Entries in the table: locks held or waited for (diagnostics, tests).
  std::size_t Size();

 private:
  friend class Held;
  struct Acquisition;
  struct Entry {
    // Who waits, in arrival order; the first is handed the lock next.
    std::deque<std::move_only_function<void()>> waiters;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::uint64_t, Entry> held;
  };
  static constexpr std::size_t kShards = 64;

  Shard& ShardOf(std::uint64_t key);
  // Takes keys from acq's next one on; runs its `granted` once all are held.
  static void Continue(RecordLocks* table, std::shared_ptr<Acquisition> acq);
  // True when the key was free and is now held; otherwise `wake` is queued
  // and runs when the key is handed over.
  bool TakeOrQueue(std::uint64_t key, std::move_only_function<void()>& wake);
  void Unlock(std::uint64_t key);

  std::array<Shard, kShards> shards_;
};

// The process-wide table.
RecordLocks& GetRecordLocks();

}  // namespace relvane::proto::command::lock
