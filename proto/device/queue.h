#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace relvane::proto::device {

// A bounded queue for one subscriber. The publisher only offers: an entry the
// queue cannot take at once is refused, never waited for. A capacity of 0
// takes an entry only while a reader is waiting for it. Space grows with the
// entries actually held; the capacity is never allocated up front.
template <typename T>
class OfferQueue {
 public:
  explicit OfferQueue(std::size_t capacity) : capacity_(capacity) {}
  OfferQueue(const OfferQueue&) = delete;
  OfferQueue& operator=(const OfferQueue&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Puts the entry in without waiting; false when the queue is full (or has
  // no buffer and nobody waits) or has been closed.
  bool TryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_ + waiting_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for the next entry; nothing once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    --waiting_;
    return TakeLocked();
  }

  enum class Wait { kValue, kTimeout, kClosed };

  // Waits at most `timeout` for the next entry, so a reader can look after
  // other things (such as whether its client is still there) between waits.
  Wait PopFor(std::chrono::milliseconds timeout, T& out) {
    std::unique_lock lock(mu_);
    ++waiting_;
    bool ready = cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    --waiting_;
    if (!ready) return Wait::kTimeout;
    auto v = TakeLocked();
    if (!v) return Wait::kClosed;
    out = std::move(*v);
    return Wait::kValue;
  }

  // Refuses every later entry and wakes all readers; entries already held
  // can still be taken.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t waiting_ = 0;
  bool closed_ = false;
};

}  // namespace relvane::proto::device
