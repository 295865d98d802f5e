#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_set>

// Changing a parent's slave devices is a sequence of commands (the Wiegand
// list is read, deleted and added) followed by the registry's update. Two
// such calls for the same parent take turns, so their commands never
// interleave on the device and the registry ends as the device does. Calls
// for different parents never wait for each other.
namespace relvane::gateway::service {

class SlaveLocks {
 public:
  // Held for the whole change of one parent's slaves.
  class Guard {
   public:
    Guard(SlaveLocks& locks, std::uint32_t parentID) : locks_(locks), parentID_(parentID) { locks_.Acquire(parentID_); }
    ~Guard() { locks_.Release(parentID_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    SlaveLocks& locks_;
    std::uint32_t parentID_;
  };

  Guard Lock(std::uint32_t parentID) { return Guard(*this, parentID); }

 private:
  void Acquire(std::uint32_t parentID) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !busy_.contains(parentID); });
    busy_.insert(parentID);
  }
  void Release(std::uint32_t parentID) {
    {
      std::lock_guard lk(mu_);
      busy_.erase(parentID);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<std::uint32_t> busy_;
};

// The one set both slave services use.
SlaveLocks& GetSlaveLocks();

}  // namespace relvane::gateway::service
