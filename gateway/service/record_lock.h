#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

// Serialises the writers of one record kind on one device. A service that
// reads a record, changes some fields and writes it back holds the lock for
// the whole sequence, and every other writer of that record takes it too, so
// no write lands between the read and the write and gets reverted.
//
// Locks are striped: devices share a fixed number of mutexes, so the table
// never grows. Holding several stripes at once takes them in ascending order.
namespace relvane::gateway::service {

// kRS485: the RS-485 record, which holds both the port settings and the
// slave list; kFinger: the fingerprint configuration record.
enum class RecordKind : std::uint8_t { kSystem = 1, kUser = 2, kRS485 = 3, kFinger = 4 };

class RecordLocks {
 public:
  static constexpr std::size_t kStripes = 64;

  std::unique_lock<std::mutex> Lock(RecordKind kind, std::uint32_t deviceID) {
    return std::unique_lock(stripes_[Stripe(kind, deviceID)]);
  }

  // The locks of several devices at once, in stripe order.
  template <typename Ids>
  std::vector<std::unique_lock<std::mutex>> LockAll(RecordKind kind, const Ids& deviceIDs) {
    std::set<std::size_t> stripes;
    for (std::uint32_t id : deviceIDs) stripes.insert(Stripe(kind, id));
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(stripes.size());
    for (std::size_t s : stripes) held.emplace_back(stripes_[s]);
    return held;
  }

 private:
  static std::size_t Stripe(RecordKind kind, std::uint32_t deviceID) {
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(kind) << 32) | deviceID) % kStripes;
  }
  std::array<std::mutex, kStripes> stripes_;
};

// The process-wide table.
RecordLocks& GetRecordLocks();

}  // namespace relvane::gateway::service
