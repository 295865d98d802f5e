#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/err/error.h"

namespace relvane::proto::socket::io {

// A fixed set of threads for work that may block (handing an event to its
// subscribers, a server-matching request to its reader, a per-device command
// sequence). At most `capacity` tasks wait for a thread; Submit refuses more
// instead of growing, and the caller decides what a refusal means.
class WorkerPool {
 public:
  // A pool of per-device work is named, and its threads marked with the
  // name (see util/thread/waits.h): its tasks never wait for a record lock
  // or for a task of a pool. A pool whose tasks are whole calls (the master
  // gateway's commands) has none: its threads are the calls' own, which take
  // their locks as an RPC's thread does.
  WorkerPool(std::size_t threads, std::size_t capacity, const char* name = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; false when the queue is full, the pool is stopping, or
  // the pool has no thread and none can be started (a task that no thread
  // would ever take is refused, whole, rather than queued). Never waits.
  bool Submit(std::function<void()> task) { return Post(std::move(task)).has_value(); }
  // The same, saying why a task is refused: "the queue is full" (code
  // kResourceExhausted), "the pool is stopping", or why no thread could be
  // started for it (code kUnavailable).
  util::err::Status Post(std::function<void()> task);

  // Stops taking tasks, runs what is queued and joins the threads.
  void Stop();

  std::size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  void Work();
  // Starts one more thread (under mu_); false when none could be made.
  bool Grow();
  util::err::Status GrowOr();

  const std::size_t size_;
  const std::size_t capacity_;
  const char* name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::size_t idle_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace relvane::proto::socket::io
