#include "proto/device/status_wait.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace relvane::proto::device {

namespace {

// One lock over the callbacks and the queues' hand-over, so that a change
// published while a reader finds its queue empty reaches either the queue
// (the reader's look) or the callback it leaves, never neither.
std::mutex& waitMu() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<const StatusQueue*, std::function<void(StatusChangePtr)>>& waiters() {
  static std::unordered_map<const StatusQueue*, std::function<void(StatusChangePtr)>> w;
  return w;
}

// Removes the callback `ch`'s reader left, if any, and hands it over; the
// caller holds waitMu() and lets the callback go only after releasing it.
std::function<void(StatusChangePtr)> takeWaiterLocked(const StatusChan& ch) {
  std::function<void(StatusChangePtr)> wake;
  auto& w = waiters();
  if (auto it = w.find(ch.get()); it != w.end()) {
    wake = std::move(it->second);
    w.erase(it);
  }
  return wake;
}

}  // namespace

StatusTake TakeOrWait(const StatusChan& ch, StatusChangePtr& out, std::function<void(StatusChangePtr)> wake) {
  std::function<void(StatusChangePtr)> old;
  std::lock_guard lock(waitMu());
  old = takeWaiterLocked(ch);
  if (auto v = ch->TryPop()) {
    out = std::move(*v);
    return StatusTake::kValue;
  }
  waiters().emplace(ch.get(), std::move(wake));
  return StatusTake::kWait;
}

void ForgetWait(const StatusChan& ch) {
  std::function<void(StatusChangePtr)> old;
  std::lock_guard lock(waitMu());
  old = takeWaiterLocked(ch);
}

bool OfferStatus(const StatusChan& ch, StatusChangePtr change) {
  std::function<void(StatusChangePtr)> wake;
  {
    std::lock_guard lock(waitMu());
    wake = takeWaiterLocked(ch);
    if (!wake) return ch->TryPush(std::move(change));
  }
  wake(std::move(change));
  return true;
}

}  // namespace relvane::proto::device
