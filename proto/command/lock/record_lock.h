#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "util/err/error.h"
#include "util/thread/call.h"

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
// - Every wait ends: at the call's deadline or cancel, or at the table's own
//   bound; a waiter that gives up leaves its queue, and nothing is sent for
//   it. Blocking waiters are bounded per device and in all, so threads that
//   wait for one busy device never use up those that answer everyone else.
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

// The bounds on blocking waits (Lock): waiting threads are threads that
// answer no one else meanwhile, so their number is bounded per device and
// over all devices; a request past a bound is refused at once.
struct WaitLimits {
  // Threads waiting for locks of one device (any kinds).
  std::size_t perDevice = 16;
  // Threads waiting for locks over all devices.
  std::size_t total = 256;
};

class RecordLocks {
 public:
  using Granted = std::move_only_function<void(Held)>;
  struct Acquisition;

  // A request of LockAsync that may still wait.
  class Pending {
   public:
    Pending() = default;
    // Takes the request out of its queue if it still waits: its `granted`
    // never runs, the locks it took meanwhile are given back, and the next
    // waiter goes on. True when it was withdrawn; false when it was granted
    // (its `granted` has run or is running) or there is none.
    bool Withdraw();
    // True while the request waits (neither granted nor withdrawn).
    bool Waiting() const;

   private:
    friend class RecordLocks;
    RecordLocks* table_ = nullptr;
    std::shared_ptr<Acquisition> acq_;
  };

  RecordLocks() = default;
  RecordLocks(const RecordLocks&) = delete;
  RecordLocks& operator=(const RecordLocks&) = delete;

  // Waits until every lock of the request is held (taken in the global
  // order, whatever the order given). The wait ends without the locks, and
  // nothing of the request stays queued, when the calling thread's call
  // (util/thread/call.h) passes its deadline (kDeadlineExceeded) or is
  // cancelled (kCancelled), when the gateway's own bound passes
  // (kUnavailable "device N is busy with another write"), or at once when
  // too many threads wait already (kResourceExhausted). The calling thread
  // must hold no lock of this table already (one request per call) and must
  // not be a pool thread.
  util::err::Result<Held> Lock(std::span<const Key> keys);
  util::err::Result<Held> Lock(std::uint32_t deviceID, RecordKind kind) {
    const Key key{deviceID, kind};
    return Lock(std::span<const Key>(&key, 1));
  }

  // Takes the locks without waiting: `granted` runs once they are all held,
  // at once on this thread when they are free, otherwise on the thread that
  // releases the last of them. It must not block: it hands the locks on.
  Pending LockAsync(std::span<const Key> keys, Granted granted);

  // The gateway's own bound on the lock waits of a call without a
  // deadline (or of a thread with no call), counted once from the call's
  // start over all its waits: the long-command time-out by default, so a
  // queue of ordinary writes before it goes through. A call with a deadline
  // waits until its deadline or cancel.
  std::chrono::milliseconds MaxWait() const;
  // When a wait for locks of the current call ends at the latest: its
  // deadline, or without one the gateway's bound (`now` stands for the
  // call's start on a thread with no call).
  std::chrono::steady_clock::time_point WaitEndOfCall(std::chrono::steady_clock::time_point now) const;
  // Tests: a fixed bound instead of the setting (zero or less: the setting).
  void SetMaxWait(std::chrono::milliseconds bound);
  void SetWaitLimits(WaitLimits limits);
  WaitLimits GetWaitLimits();

  // Counts waiters that hold a thread meanwhile: one per device of
  // `devices`, and the thread itself when `thread` (a fan-out's thread
  // counts once however many of its devices wait). The refusal, counting
  // nothing, when a bound is reached; LeaveWait undoes an EnterWait.
  std::optional<util::err::Error> EnterWait(std::span<const std::uint32_t> devices, bool thread = true);
  void LeaveWait(std::span<const std::uint32_t> devices, bool thread = true);

  // Entries in the table: locks held or waited for (diagnostics, tests).
  std::size_t Size();
  // Threads blocked waiting for locks (diagnostics, tests).
  std::size_t Waiting();

 private:
  friend class Held;
  struct Entry {
    // Who waits, in arrival order; the first is handed the lock next.
    std::deque<std::shared_ptr<Acquisition>> waiters;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::uint64_t, Entry> held;
  };
  static constexpr std::size_t kShards = 64;

  Shard& ShardOf(std::uint64_t key);
  // Takes keys from acq's next one on; runs its `granted` once all are held.
  static void Continue(RecordLocks* table, const std::shared_ptr<Acquisition>& acq);
  // True when the key was free and is now held; otherwise acq is queued and
  // goes on when the key is handed over.
  bool TakeOrQueue(std::uint64_t key, const std::shared_ptr<Acquisition>& acq);
  // Removes acq from the key's queue; false when it is not there (handed
  // the key meanwhile).
  bool Dequeue(std::uint64_t key, const Acquisition* acq);
  void Unlock(std::uint64_t key);
  void UnlockAll(const std::vector<std::uint64_t>& keys);

  std::array<Shard, kShards> shards_;

  std::mutex waitMu_;
  std::unordered_map<std::uint32_t, std::size_t> waitingPerDevice_;
  std::size_t waitingTotal_ = 0;
  WaitLimits limits_;
  std::atomic<std::int64_t> maxWaitMs_{0};
};

// The texts of the ways a wait for a device's locks ends without them.
util::err::Error BusyError(std::uint32_t deviceID);
// The call's end (cancel, deadline), or with none the gateway's bound:
// "Cancelled waiting for device N" (kCancelled), "Deadline exceeded waiting
// for device N" (kDeadlineExceeded), BusyError.
util::err::Error GaveUpError(util::thread::CallEnd end, std::uint32_t deviceID);

// The process-wide table.
RecordLocks& GetRecordLocks();

}  // namespace relvane::proto::command::lock
