#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "proto/socket/io/bounded_queue.h"

namespace relvane::proto::device {

// The queue of one status subscriber: the publisher only offers (an entry
// the queue cannot take at once is refused, never waited for), and a
// capacity of 0 takes an entry only while the subscriber waits for it.
template <typename T>
class OfferQueue : public socket::io::BoundedQueue<T> {
 public:
  using socket::io::BoundedQueue<T>::BoundedQueue;

  enum class Wait { kValue, kTimeout, kClosed };

  // Waits at most `timeout` for the next entry, so a reader can look after
  // other things (such as whether its client is still there) between waits.
  Wait PopFor(std::chrono::milliseconds timeout, T& out) {
    auto v = socket::io::BoundedQueue<T>::PopFor(timeout);
    if (v) {
      out = std::move(*v);
      return Wait::kValue;
    }
    return this->Closed() && this->Size() == 0 ? Wait::kClosed : Wait::kTimeout;
  }
};

}  // namespace relvane::proto::device
