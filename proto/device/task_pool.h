#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relvane::proto::device {

// A fixed set of worker threads for the work of device management that takes
// the device tables' locks, so that none of it runs on an I/O thread and no
// thread is made per device. Threads start on first use.
class TaskPool {
 public:
  TaskPool(std::string name, std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; false once the pool is stopping. When the pool has no
  // thread and none can be started, the task runs on the caller instead.
  bool Submit(std::function<void()> task);

  // Lets queued tasks finish and joins the threads.
  void Stop();

  std::size_t Pending() const;

 private:
  void Run();
  void Execute(std::function<void()>& task);

  const std::string name_;
  const std::size_t size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The pool that finishes admissions and connection attempts once the peer
// has answered or its deadline has passed: short steps (the accept filter,
// the tables, starting the receive loop). Nothing in it waits for a peer.
TaskPool& SetupPool();

}  // namespace relvane::proto::device
