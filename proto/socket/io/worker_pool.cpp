#include "proto/socket/io/worker_pool.h"

#include <utility>

#include "util/thread/waits.h"

namespace relvane::proto::socket::io {

WorkerPool::WorkerPool(std::size_t threads, std::size_t capacity, const char* name)
    : capacity_(capacity), name_(name) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || tasks_.size() >= capacity_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stopped from one of its own tasks
    } else {
      t.join();
    }
  }
  threads_.clear();
}

void WorkerPool::Work() {
  if (name_ != nullptr) util::thread::MarkPoolThread(name_);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task's failure must not take the worker down.
    }
  }
}

}  // namespace relvane::proto::socket::io
