#include "proto/device/task_pool.h"

#include <exception>

#include <fmt/format.h>

#include "util/log/log.h"
#include "util/thread/name.h"
#include "util/thread/start.h"

namespace relvane::proto::device {

TaskPool::TaskPool(std::string name, std::size_t threads) : name_(std::move(name)), size_(threads == 0 ? 1 : threads) {}

TaskPool::~TaskPool() { Stop(); }

bool TaskPool::Submit(std::function<void()> task) {
  {
    std::unique_lock lock(mu_);
    if (stopping_) return false;
    // Grow up to the pool size while work is waiting.
    if (threads_.size() < size_ && idle_ <= tasks_.size()) {
      util::thread::Job run = [this] { Run(); };
      if (auto t = util::thread::Start(run)) {
        threads_.push_back(std::move(*t));
      } else if (threads_.empty()) {
        // No thread at all, and none to be had: the step is short and
        // waits for no peer, so the caller runs it rather than leave it
        // queued for a thread that may never come.
        lock.unlock();
        util::log::WithField("pool", name_).Warn(fmt::format("Task runs on its caller: {}", t.error()));
        Execute(task);
        return true;
      }
      // Otherwise the threads there are take it as they come free.
    }
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void TaskPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::size_t TaskPool::Pending() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void TaskPool::Run() {
  util::thread::SetName(name_);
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
    Execute(task);
  }
}

void TaskPool::Execute(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    util::log::WithField("pool", name_).Error(fmt::format("Task failed: {}", e.what()));
  } catch (...) {
    util::log::WithField("pool", name_).Error("Task failed");
  }
}

TaskPool& SetupPool() {
  static auto* pool = new TaskPool("link set-up", 4);  // lives for the process
  return *pool;
}

}  // namespace relvane::proto::device
