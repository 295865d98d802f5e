#include "util/thread/call_watch.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/thread/name.h"
#include "util/thread/start.h"

namespace relvane::util::thread {

namespace {

// The one thread that asks the cancel tests. It exists from the first wait
// on a cancellable call and sleeps without a time-out while nothing waits.
class Watcher {
 public:
  // True when the watcher looks at the call from now on; false when no
  // thread could be had (the caller looks by itself, and the next wait
  // tries again).
  bool Add(const CallStatePtr& s) {
    std::lock_guard lock(mu_);
    if (!running_) {
      Job body = [this] { Run(); };
      if (!StartDetached(body)) return false;
      running_ = true;
    }
    auto& entry = calls_[s.get()];
    if (entry.count++ == 0) entry.state = s;
    // Only a watcher with nothing to watch sleeps without a time-out, and
    // only it is woken: one between its rounds finds the call at the next.
    if (idle_) cv_.notify_one();
    return true;
  }

  void Remove(const CallState* s) {
    CallStatePtr last;  // let go of outside the lock
    std::lock_guard lock(mu_);
    auto it = calls_.find(s);
    if (it == calls_.end()) return;
    if (--it->second.count == 0) {
      last = std::move(it->second.state);
      calls_.erase(it);
    }
  }

  std::size_t Size() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  struct Entry {
    CallStatePtr state;
    std::size_t count = 0;
  };

  void Run() {
    SetName("call-watch");
    std::vector<CallStatePtr> look;
    std::unique_lock lock(mu_);
    for (;;) {
      idle_ = true;
      cv_.wait(lock, [&] { return !calls_.empty(); });
      idle_ = false;
      // A wait that began just now has had its caller's test asked by the
      // waiter itself; the first look comes one interval later.
      // Not woken before: waits added meanwhile are looked at with the rest.
      const auto next = std::chrono::steady_clock::now() + kCancelWatch;
      cv_.wait_until(lock, next, [] { return false; });
      look.reserve(calls_.size());
      for (const auto& [key, e] : calls_) look.push_back(e.state);
      lock.unlock();
      for (const auto& s : look) {
        if (s->EndNow() != CallEnd::kNone) s->Wake();
      }
      look.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<const CallState*, Entry> calls_;
  bool running_ = false;
  // The watcher sleeps without a time-out (nothing to watch).
  bool idle_ = false;
};

Watcher& TheWatcher() {
  static auto* w = new Watcher;  // lives for the process, as its detached thread does
  return *w;
}

}  // namespace

CallEndWait::CallEndWait(CallStatePtr state, CallState::Waker wake) : state_(std::move(state)) {
  if (!state_) return;
  waker_ = state_->AddWaker(std::move(wake));
  if (!state_->Cancellable()) return;
  watched_ = TheWatcher().Add(state_);
  polled_ = !watched_;
}

CallEndWait::~CallEndWait() {
  if (!state_) return;
  state_->RemoveWaker(waker_);
  if (watched_) TheWatcher().Remove(state_.get());
}

CallClock::time_point CallEndWait::Until(CallClock::time_point now) const {
  if (!state_) return CallClock::time_point::max();
  if (polled_) return std::min(state_->Deadline(), now + kCancelWatch);
  return state_->Deadline();
}

std::size_t WatchedCalls() { return TheWatcher().Size(); }

}  // namespace relvane::util::thread
