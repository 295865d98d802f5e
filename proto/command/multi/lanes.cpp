#include "proto/command/multi/lanes.h"

#include <exception>
#include <utility>
#include <vector>

#include "util/thread/waits.h"

namespace relvane::proto::command::multi {

// ---------------------------------------------------------------- thread set

ThreadSet::ThreadSet(std::size_t max, std::chrono::steady_clock::duration idleEnd, Starter start)
    : idleEnd_(idleEnd),
      start_(start ? std::move(start) : Starter([](util::thread::Job& body) { return util::thread::StartDetached(body); })),
      max_(max) {}

ThreadSet::~ThreadSet() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return threads_ == 0 && starting_ == 0; });
}

bool ThreadSet::Queue(Job& job) {
  std::unique_lock lock(mu_);
  if (max_ == 0 || stopping_) return false;
  const auto seq = next_++;
  jobs_.push_back(Queued{seq, std::move(job)});
  // Every queued job has a thread of its own coming (an idle one, or one
  // being started) as long as the limit allows: a job never waits for a
  // thread behind another job. So threads are started for every job that
  // has none, this one and any left by starts that failed before.
  while (jobs_.size() > idle_ + starting_ && threads_ + starting_ < max_) {
    ++starting_;
    lock.unlock();
    util::thread::Job body = [this] { Work(); };
    const bool started = static_cast<bool>(start_(body));
    lock.lock();
    if (started) continue;
    --starting_;
    // No thread to be had now. This caller runs its own job itself, unless
    // a thread has taken it meanwhile; jobs of others stay queued for the
    // threads there are.
    std::optional<Job> own;
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (it->seq == seq) {
        own = std::move(it->job);
        jobs_.erase(it);
        break;
      }
    }
    // With no thread at all, and none to be had, nothing queued has one:
    // the other owners get theirs back.
    std::vector<Job> stranded;
    if (threads_ == 0 && starting_ == 0) {
      for (auto& q : jobs_) stranded.push_back(std::move(q.job));
      jobs_.clear();
    }
    lock.unlock();
    for (auto& other : stranded) {
      if (other.noThread) other.noThread();
    }
    if (!own) return true;
    job = std::move(*own);
    return false;
  }
  // An idle thread, or one on its way, takes it; past the limit the first
  // busy one that comes free does.
  lock.unlock();
  cv_.notify_one();
  return true;
}

void ThreadSet::Work() {
  util::thread::MarkPoolThread("sequence");
  std::unique_lock lock(mu_);
  --starting_;
  ++threads_;
  for (;;) {
    ++idle_;
    const bool got = cv_.wait_for(lock, idleEnd_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!got || jobs_.empty()) {
      // Idle for its whole time, or the set stops: the thread ends, and it
      // leaves nothing queued behind (the queue is empty under the lock).
      --threads_;
      if (stopping_) cv_.notify_all();
      return;
    }
    auto job = std::move(jobs_.front().job);
    jobs_.pop_front();
    lock.unlock();
    try {
      job.run();
    } catch (...) {
      // A job's failure must not take the thread down.
    }
    job = {};
    lock.lock();
  }
}

std::size_t ThreadSet::Threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t ThreadSet::Idle() {
  std::lock_guard lock(mu_);
  return idle_;
}

void ThreadSet::SetMax(std::size_t n) {
  std::lock_guard lock(mu_);
  max_ = n;
}

ThreadSet& SequenceThreadSet() {
  static auto* set = new ThreadSet;  // lives for the process, as its detached threads do
  return *set;
}

// ---------------------------------------------------------------- tasks

void Task::Run() {
  util::err::Status st;
  {
    std::optional<util::thread::CallScope> scope;
    if (call_) scope.emplace(call_, util::thread::CallScope::ForTask{});
    if (const auto end = util::thread::CurrentTaskCallEnd(); end != util::thread::CallEnd::kNone) {
      // Its caller has gone, or will not wait any longer: nothing is sent
      // for it.
      st = util::err::Fail(util::thread::CallEndedError(end, deviceID_));
    } else {
      try {
        st = fn_();
      } catch (const std::exception& e) {
        st = util::err::Fail(e.what());
      }
    }
  }
  fn_ = nullptr;
  Finish(std::move(st));
}

void Task::Finish(util::err::Status st) {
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

bool Task::Abandon(util::thread::CallEnd end) {
  if (end == util::thread::CallEnd::kNone || !Claim()) return false;
  fn_ = nullptr;
  Finish(util::err::Fail(util::thread::CallEndedError(end, deviceID_)));
  return true;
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

void Task::NoLane() {
  socket::queue::CompletionPtr report;
  {
    std::lock_guard lock(mu_);
    if (claimed_.load(std::memory_order_acquire)) return;  // it runs, and reports as it ends
    report = std::move(report_);
  }
  if (report) report->Arrive();
}

// ---------------------------------------------------------------- lanes

std::shared_ptr<Lanes> Lanes::Make(std::size_t width, ThreadSet* threads) {
  return std::make_shared<Lanes>(width, threads != nullptr ? *threads : SequenceThreadSet());
}

TaskPtr Lanes::Start(std::uint32_t deviceID, std::move_only_function<util::err::Status()> fn) {
  auto task = std::make_shared<Task>(deviceID, util::thread::CurrentCall(), std::move(fn));
  task->lanes_ = shared_from_this();
  bool another = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(task);
    if (running_ < width_) {
      ++running_;
      another = true;
    }
  }
  if (another) {
    // Queued without this call's lock: the set may hand jobs of other calls
    // back to them on this thread.
    ThreadSet::Job lane{[self = shared_from_this()] { self->Lane(); },
                        [self = shared_from_this()] { self->NoThread(); }};
    if (!threads_.Queue(lane)) NoThread();
  }
  return task;
}

bool Lanes::WillRun() {
  std::lock_guard lock(mu_);
  return running_ > 0;
}

void Lanes::NoThread() {
  std::vector<TaskPtr> left;
  {
    std::lock_guard lock(mu_);
    --running_;
    if (running_ == 0) left.assign(queue_.begin(), queue_.end());
  }
  // Each task's lock after this call's (see Task::ReportTo, which takes them
  // the other way round, one at a time).
  for (auto& t : left) t->NoLane();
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

std::size_t SequenceThreads() { return SequenceThreadSet().Threads(); }
std::size_t IdleSequenceThreads() { return SequenceThreadSet().Idle(); }
void SetMaxSequenceThreads(std::size_t n) { SequenceThreadSet().SetMax(n); }

}  // namespace relvane::proto::command::multi
