#include "proto/socket/io/worker_pool.h"

#include <utility>

#include "util/thread/start.h"
#include "util/thread/waits.h"

namespace relvane::proto::socket::io {

WorkerPool::WorkerPool(std::size_t threads, std::size_t capacity, const char* name)
    : size_(threads == 0 ? 1 : threads), capacity_(capacity), name_(name) {
  std::lock_guard lock(mu_);
  threads_.reserve(size_);
  // Threads that cannot be made now are made when work waits for them.
  while (threads_.size() < size_ && Grow()) {
  }
}

bool WorkerPool::Grow() { return GrowOr().has_value(); }

util::err::Status WorkerPool::GrowOr() {
  util::thread::Job work = [this] { Work(); };
  auto t = util::thread::Start(work);
  if (!t) return util::err::Fail(t.error());
  threads_.push_back(std::move(*t));
  return util::err::Ok();
}

WorkerPool::~WorkerPool() { Stop(); }

util::err::Status WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return util::err::Fail("the pool is stopping");
    if (tasks_.size() >= capacity_) {
      return util::err::Fail(util::err::Error("the queue is full", util::err::Code::kResourceExhausted));
    }
    // Short of threads (some could not be made): one more while work waits.
    // The threads there are take the task as they come free; with none at
    // all it would never run.
    if (threads_.size() < size_ && idle_ <= tasks_.size()) {
      if (auto grown = GrowOr(); !grown && threads_.empty()) {
        return util::err::Fail(util::err::Error(grown.error().Text(), util::err::Code::kUnavailable));
      }
    }
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return util::err::Ok();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // No thread is added once stopping_ is set.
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
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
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
