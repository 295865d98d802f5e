#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace relvane::proto::socket::io {

// A FIFO with a fixed capacity shared by producers that never wait (TryPush)
// and consumers that may (Pop). Every consumer waiting at the moment adds one
// place, so a capacity of 0 hands an entry over only while a reader waits.
// Space grows with the entries held; the capacity is never allocated up
// front. Closing wakes every consumer; what is queued can still be taken
// after Close.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues the value unless the queue is full or closed; never waits.
  bool TryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_ + waiting_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for a value; none once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    return TakeLocked();
  }

  // Waits at most the given time; none on time-out or when closed and empty.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait_for(lock, d, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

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
  std::size_t Capacity() const { return capacity_; }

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

}  // namespace relvane::proto::socket::io
