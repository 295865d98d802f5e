#include "proto/command/multi/lanes.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "util/thread/start.h"
#include "util/thread/waits.h"

namespace relvane::proto::command::multi {

namespace {

using namespace std::chrono_literals;

// The process-wide threads. A job goes to an idle thread, or to a new one
// while fewer than the limit exist; a thread idle for a while ends.
class SequenceThreadSet {
 public:
  static constexpr auto kIdleEnd = 30s;

  // How a job was taken.
  enum class Taken {
    // A thread runs it now.
    kNow,
    // Every thread is busy: the next thread that comes free runs it.
    kLater,
    // No thread will: the caller runs the work itself.
    kNever,
  };

  Taken Run(std::move_only_function<void()> job) {
    std::unique_lock lock(mu_);
    if (max_ == 0) return Taken::kNever;
    if (idle_ > jobs_.size()) {
      jobs_.push_back(std::move(job));
      lock.unlock();
      cv_.notify_one();
      return Taken::kNow;
    }
    if (threads_ >= max_) {
      // Queued for the first thread that finishes its job: work that found
      // every thread taken gets one as soon as one is free, not never.
      jobs_.push_back(std::move(job));
      return Taken::kLater;
    }
    ++threads_;
    lock.unlock();
    // The job goes to the new thread only once that exists: when none can
    // be made it is still whole here.
    auto kept = std::make_shared<std::move_only_function<void()>>(std::move(job));
    util::thread::Job work = [this, kept] { Work(std::move(*kept)); };
    if (util::thread::StartDetached(work)) return Taken::kNow;
    // No thread to be had now: the threads there are take it when free;
    // with none at all, the caller runs the work itself.
    std::lock_guard again(mu_);
    --threads_;
    if (threads_ == 0) return Taken::kNever;
    jobs_.push_back(std::move(*kept));
    return Taken::kLater;
  }

  std::size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  std::size_t Idle() {
    std::lock_guard lock(mu_);
    return idle_;
  }
  void SetMax(std::size_t n) {
    std::lock_guard lock(mu_);
    max_ = n;
  }

 private:
  void Work(std::move_only_function<void()> job) {
    util::thread::MarkPoolThread("sequence");
    for (;;) {
      job();
      job = nullptr;
      std::unique_lock lock(mu_);
      ++idle_;
      const bool got = cv_.wait_for(lock, kIdleEnd, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t max_ = kMaxSequenceThreads;
};

SequenceThreadSet& Threads() {
  static auto* set = new SequenceThreadSet;  // lives for the process, as its detached threads do
  return *set;
}

}  // namespace

void Task::Run() {
  util::err::Status st;
  try {
    st = fn_();
  } catch (const std::exception& e) {
    st = util::err::Fail(e.what());
  }
  fn_ = nullptr;
  socket::queue::CompletionPtr report;
  {
    std::lock_guard lock(mu_);
    result_ = std::move(st);
    report = std::move(report_);
    // Its lanes may still list it (when its waiter ran it): the task lets
    // go of them, so the two do not keep each other.
    lanes_.reset();
  }
  cv_.notify_all();
  if (report) report->Arrive();
}

util::err::Status Task::Wait() {
  if (Claim()) {
    Run();
  } else {
    util::thread::CheckMayWait("a task of the sequence pool");
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

void Task::ReportTo(socket::queue::CompletionPtr c) {
  {
    std::lock_guard lock(mu_);
    // A task no lane will run is run by its waiter: its end is reported at
    // once, so the waiter goes on to run it.
    if (!result_ && (claimed_.load(std::memory_order_acquire) || (lanes_ && lanes_->WillRun()))) {
      report_ = std::move(c);
      return;
    }
  }
  c->Arrive();
}

std::shared_ptr<Lanes> Lanes::Make(std::size_t width) { return std::make_shared<Lanes>(width); }

TaskPtr Lanes::Start(std::move_only_function<util::err::Status()> fn) {
  auto task = std::make_shared<Task>(std::move(fn));
  task->lanes_ = shared_from_this();
  std::lock_guard lock(mu_);
  queue_.push_back(task);
  if (running_ < width_) {
    // A lane that found every thread busy starts on the first one free.
    if (Threads().Run([self = shared_from_this()] { self->Lane(); }) != SequenceThreadSet::Taken::kNever) {
      ++running_;
    }
  }
  return task;
}

bool Lanes::WillRun() {
  std::lock_guard lock(mu_);
  return running_ > 0;
}

void Lanes::Lane() {
  for (;;) {
    TaskPtr task;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        --running_;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    if (task->Claim()) task->Run();
  }
}

std::size_t SequenceThreads() { return Threads().Threads(); }
std::size_t IdleSequenceThreads() { return Threads().Idle(); }
void SetMaxSequenceThreads(std::size_t n) { Threads().SetMax(n); }

}  // namespace relvane::proto::command::multi
