#include "gateway/master/command/lanes.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/log/log.h"
#include "util/thread/start.h"

namespace relvane::gateway::master::command {

// The threads runs go to: a run goes to a thread that is free, or to one
// that is about to be (started for it, woken for it, or ending its own run
// on the thread that handed this one out), or else to a new thread while
// there are fewer than the bound; past it, it waits for the next thread to
// come free, in order. The free thread that gets a run is the one that came
// free last, so that under a steady trickle of runs the threads a burst
// left over stay without work and end after the idle time. A thread is
// started outside the set's lock. No thread is joined: the set counts those
// alive, and Stop waits for them.
class CommandPool::RunThreads {
 public:
  using Runner = std::function<void(std::shared_ptr<Batch>)>;
  RunThreads(std::size_t max, Runner runner) : max_(max == 0 ? 1 : max), runner_(std::move(runner)) {}
  ~RunThreads() { Stop(); }

  // Runs that no thread will take, and why.
  struct Left {
    std::vector<std::shared_ptr<Batch>> runs;
    util::err::Error why;
  };

  // Queues the run. `mine`: the calling thread is one of the set whose run
  // is ending, so it may take the run itself. Returns what no thread will
  // take: this run when the set stops; every run queued when no thread is
  // left and none can be started (code kUnavailable).
  std::optional<Left> Post(std::shared_ptr<Batch> run, bool mine) {
    std::unique_lock lock(mu_);
    if (stopping_) return Left{{std::move(run)}, util::err::Error("the pool is stopping")};
    runs_.push_back(std::move(run));
    if (runs_.size() <= coming_) return std::nullopt;
    if (!idle_.empty()) {
      Idle* last = idle_.back();
      idle_.pop_back();
      last->woken = true;
      ++coming_;
      last->cv.notify_one();
      return std::nullopt;
    }
    if (mine && current_ == this && !claimed_) {
      claimed_ = true;
      ++coming_;
      return std::nullopt;
    }
    if (alive_ >= max_) return std::nullopt;  // the next thread to come free takes it
    ++alive_;
    ++coming_;
    lock.unlock();
    util::thread::Job work = [this] { loop(); };
    auto started = util::thread::StartDetached(work);
    if (started) return std::nullopt;
    lock.lock();
    --alive_;
    --coming_;
    done_.notify_all();
    // The threads there take it as they come free; with none, nothing will.
    if (alive_ > 0) return std::nullopt;
    Left left{{}, util::err::Error(started.error().Text(), util::err::Code::kUnavailable)};
    left.runs.assign(std::make_move_iterator(runs_.begin()), std::make_move_iterator(runs_.end()));
    runs_.clear();
    return left;
  }

  // Stops taking runs, lets those queued run and waits for every thread to
  // end (all but the caller's own, when a run of the set stops it).
  void Stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (auto* idle : idle_) idle->cv.notify_one();
    const std::size_t own = current_ == this ? 1 : 0;
    done_.wait(lock, [&] { return alive_ <= own; });
  }

  std::size_t Alive() const {
    std::lock_guard lock(mu_);
    return alive_;
  }
  std::size_t Peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  // A free thread, waiting for a run.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  void loop() {
    current_ = this;
    std::unique_lock lock(mu_);
    peak_ = std::max(peak_, alive_);
    bool coming = true;  // counted among those that take a queued run
    const auto arrived = [&] {
      if (coming) --coming_;
      coming = false;
    };
    for (;;) {
      if (!runs_.empty()) {
        arrived();
        auto run = std::move(runs_.front());
        runs_.pop_front();
        lock.unlock();
        runner_(std::move(run));  // catches what it throws itself
        lock.lock();
        coming = std::exchange(claimed_, false);
        continue;
      }
      arrived();
      if (stopping_) break;
      Idle me;
      idle_.push_back(&me);
      (void)me.cv.wait_for(lock, kIdleThreadEnd, [&] { return me.woken || stopping_; });
      if (me.woken) {
        coming = true;
        continue;
      }
      idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
      if (!stopping_) break;  // the idle time is over
    }
    current_ = nullptr;
    --alive_;
    // Under the lock: a Stop that sees the count reach its end can only go
    // on once this thread has let the lock go, and it touches nothing after.
    done_.notify_all();
  }

  const std::size_t max_;
  const Runner runner_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Batch>> runs_;
  std::vector<Idle*> idle_;  // the free threads, the last to come free last
  std::size_t alive_ = 0;    // started (or being started) and not ended
  std::size_t coming_ = 0;   // threads on their way to take a queued run
  std::size_t peak_ = 0;
  bool stopping_ = false;
  static thread_local RunThreads* current_;
  static thread_local bool claimed_;  // the thread of current_ takes the next run itself
};

thread_local CommandPool::RunThreads* CommandPool::RunThreads::current_ = nullptr;
thread_local bool CommandPool::RunThreads::claimed_ = false;

// A command taken by the pool.
struct CommandPool::Batch::Cmd {
  std::shared_ptr<Job> job;
  std::vector<std::uint32_t> devices;  // sorted, each once
  bool parts = false;                  // for several devices, run in parts
  bool ended = false;                  // no longer counted among those taken
  // A command in parts:
  std::size_t waiting = 0;            // parts in lines
  std::vector<std::uint32_t> ready;   // parts holding places, in no run yet
  std::size_t runs = 0;               // runs started and not ended
  std::size_t maxRuns = 1;
  bool looked = false;                // its first run has ended
  bool told = false;                  // its job has been told it was dropped
};

namespace {

// A job of two callables: the task runs once per run, `refused` in place of
// the first run only.
class TaskJob final : public CommandPool::Job {
 public:
  TaskJob(std::function<void()> task, std::function<void()> refused)
      : task_(std::move(task)), refused_(std::move(refused)) {}
  void Run(CommandPool::Batch&) override { task_(); }
  void Stopped(CommandPool::Batch& left) override {
    if (left.First() && refused_ && !gaveUp_.exchange(true)) refused_();
  }

 private:
  std::function<void()> task_;
  std::function<void()> refused_;
  std::atomic<bool> gaveUp_{false};
};

// The loop of start() the calling thread is in, for the pool: runs handed
// out meanwhile (by a run it runs here) join it instead of a loop of their
// own, so a line of runs that wait for nothing is a loop, not a recursion.
struct StartLoop {
  const CommandPool* pool;
  std::deque<std::unique_ptr<CommandPool::Batch>>* runs;
};
thread_local StartLoop* tStartLoop = nullptr;
// The pool whose run is ending on the calling thread, one of its own: the
// next run that end hands out may go to this thread.
thread_local const CommandPool* tEnding = nullptr;

// Runs a command's code at the pool's edge: what it throws is logged and
// goes no further, so the pool's own accounting after it always happens.
template <typename F>
void guarded(std::string_view what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    util::log::Error(fmt::format("A command's {} failed: {}", what, e.what()));
  } catch (...) {
    util::log::Error(fmt::format("A command's {} failed", what));
  }
}

}  // namespace

CommandPool::Batch::Batch(CommandPool& pool, std::shared_ptr<Cmd> cmd, std::vector<std::uint32_t> devices)
    : pool_(pool),
      cmd_(std::move(cmd)),
      devices_(std::move(devices)),
      open_(devices_.begin(), devices_.end()),
      parts_(cmd_->parts) {}

const std::vector<std::uint32_t>& CommandPool::Batch::All() const { return cmd_->devices; }

void CommandPool::Batch::Done(std::uint32_t device) {
  Starts starts;
  {
    std::lock_guard lock(pool_.mu_);
    if (open_.erase(device) > 0) {
      pool_.note(device, *this);
      pool_.release(device, starts);
    }
    pool_.nextRuns(starts);
  }
  pool_.start(std::move(starts));
}

void CommandPool::Batch::Drop(std::span<const std::uint32_t> devices) {
  Starts starts;
  {
    std::lock_guard lock(pool_.mu_);
    pool_.dropLocked(cmd_, devices, this, starts);
    pool_.nextRuns(starts);
  }
  pool_.start(std::move(starts));
}

void CommandPool::Batch::DropAll() { Drop(cmd_->devices); }

void CommandPool::Batch::Defer() {
  if (first_) deferred_ = true;
}

CommandPool::CommandPool(std::size_t unnamedRuns, std::size_t unnamedQueue, std::size_t perDevice,
                         std::size_t deviceQueue, std::size_t partRuns, TimeOut timeOut, std::size_t maxThreads)
    : unnamedRuns_(unnamedRuns == 0 ? 1 : unnamedRuns),
      unnamedQueue_(unnamedQueue),
      perDevice_(perDevice == 0 ? 1 : perDevice),
      deviceQueue_(deviceQueue),
      partRuns_(partRuns == 0 ? 1 : partRuns),
      timeOut_(std::move(timeOut)),
      threads_(std::make_unique<RunThreads>(
          maxThreads, [this](std::shared_ptr<Batch> batch) { runBatch(std::move(batch), true); })) {}

CommandPool::~CommandPool() { Stop(); }

std::optional<CommandPool::Refusal> CommandPool::Submit(std::vector<std::uint32_t> devices, std::function<void()> task,
                                                        std::function<void()> refused) {
  return Submit(std::move(devices), std::make_shared<TaskJob>(std::move(task), std::move(refused)));
}

std::optional<CommandPool::Refusal> CommandPool::Submit(std::vector<std::uint32_t> devices, std::shared_ptr<Job> job) {
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  auto cmd = std::make_shared<Cmd>();
  cmd->job = std::move(job);
  cmd->parts = devices.size() > 1 || (!devices.empty() && cmd->job->InParts());
  cmd->devices = std::move(devices);
  Starts starts;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Refusal{Refusal::Kind::kFull};
    // Where the command (or its part) for `id` goes: a place now when one is
    // left and nothing waits before it, else the line unless that is full.
    enum class Goes { kNow, kWaits, kRefused };
    const auto place = [&](std::uint32_t id) {
      auto line = waiting_.find(id);
      auto held = running_.find(id);
      const std::size_t running = held == running_.end() ? 0 : held->second;
      if (running < placesOf(id) && line == waiting_.end()) return Goes::kNow;
      if (line != waiting_.end() && line->second.size() >= deviceQueue_) return Goes::kRefused;
      return Goes::kWaits;
    };
    if (!cmd->parts) {
      if (!cmd->devices.empty()) {
        const auto id = cmd->devices.front();
        switch (place(id)) {
          case Goes::kRefused:
            return Refusal{Refusal::Kind::kDeviceBusy, id};
          case Goes::kWaits:
            waiting_[id].push_back(cmd);
            ++waitingCount_;
            break;
          case Goes::kNow:
            ++running_[id];
            starts.runs.push_back(std::unique_ptr<Batch>(new Batch(*this, cmd, {id})));
            break;
        }
      } else if (unnamedRunning_ < unnamedRuns_ && unnamedWaiting_.empty()) {
        ++unnamedRunning_;
        starts.runs.push_back(std::unique_ptr<Batch>(new Batch(*this, cmd, {})));
      } else if (unnamedWaiting_.size() < unnamedQueue_) {
        unnamedWaiting_.push_back(cmd);
      } else {
        return Refusal{Refusal::Kind::kFull};
      }
    } else {
      cmd->maxRuns = std::max<std::size_t>(1, std::min(partRuns_, cmd->job->MaxRuns()));
      std::vector<std::uint32_t> now;
      std::vector<std::uint32_t> refused;
      for (auto id : cmd->devices) {
        switch (place(id)) {
          case Goes::kRefused:
            refused.push_back(id);
            break;
          case Goes::kWaits:
            waiting_[id].push_back(cmd);
            ++waitingCount_;
            ++cmd->waiting;
            break;
          case Goes::kNow:
            ++running_[id];
            now.push_back(id);
            break;
        }
      }
      auto first = std::unique_ptr<Batch>(new Batch(*this, cmd, std::move(now)));
      first->first_ = true;
      first->whole_ = refused.empty() && cmd->waiting == 0;
      first->refused_ = std::move(refused);
      cmd->runs = 1;
      starts.runs.push_back(std::move(first));
    }
  }
  start(std::move(starts));
  return std::nullopt;
}

void CommandPool::release(std::uint32_t device, Starts& starts) {
  auto held = running_.find(device);
  if (held == running_.end()) return;
  if (held->second > 0) --held->second;
  auto line = waiting_.find(device);
  if (line != waiting_.end()) {
    // In the order they came; one of an ended session leaves without a run.
    while (!line->second.empty() && held->second < placesOf(device)) {
      CmdPtr next = std::move(line->second.front());
      line->second.pop_front();
      --waitingCount_;
      if (next->job->Ended()) {
        if (next->parts && next->waiting > 0) --next->waiting;
        leaveLocked(std::move(next), starts);
        continue;
      }
      ++held->second;
      if (next->parts) {
        --next->waiting;
        next->ready.push_back(device);
        starts.found.push_back(std::move(next));
      } else {
        starts.runs.push_back(std::unique_ptr<Batch>(new Batch(*this, std::move(next), {device})));
      }
    }
    if (line->second.empty()) waiting_.erase(line);
  }
  if (held->second == 0) running_.erase(held);
}

void CommandPool::nextRun(const CmdPtr& cmd, Starts& starts) {
  if (cmd->ended || !cmd->looked || cmd->ready.empty() || cmd->runs >= cmd->maxRuns) return;
  ++cmd->runs;
  auto devices = std::exchange(cmd->ready, {});
  std::sort(devices.begin(), devices.end());
  starts.runs.push_back(std::unique_ptr<Batch>(new Batch(*this, cmd, std::move(devices))));
}

void CommandPool::nextRuns(Starts& starts) {
  auto found = std::exchange(starts.found, {});
  for (const auto& cmd : found) nextRun(cmd, starts);
}

bool CommandPool::over(const CmdPtr& cmd) {
  if (cmd->ended) return false;
  if (cmd->parts && (!cmd->looked || cmd->runs > 0 || cmd->waiting > 0 || !cmd->ready.empty())) return false;
  cmd->ended = true;
  return true;
}

std::size_t CommandPool::placesOf(std::uint32_t device) const {
  return silent_.contains(device) ? std::min(kSilentDeviceThreads, perDevice_) : perDevice_;
}

void CommandPool::note(std::uint32_t device, const Batch& batch) {
  if (!timeOut_) return;
  const auto limit = timeOut_();
  if (limit.count() <= 0) return;
  if (std::chrono::steady_clock::now() - batch.began_ >= limit) {
    if (silent_.size() < kSilentDevices) silent_.insert(device);
  } else {
    silent_.erase(device);
  }
}

void CommandPool::unnamedEnded(Starts& starts) {
  if (unnamedRunning_ > 0) --unnamedRunning_;
  while (!unnamedWaiting_.empty() && unnamedRunning_ < unnamedRuns_) {
    CmdPtr next = std::move(unnamedWaiting_.front());
    unnamedWaiting_.pop_front();
    if (next->job->Ended()) {
      leaveLocked(std::move(next), starts);
      continue;
    }
    ++unnamedRunning_;
    starts.runs.push_back(std::unique_ptr<Batch>(new Batch(*this, std::move(next), {})));
  }
}

void CommandPool::dropLocked(const CmdPtr& cmd, std::span<const std::uint32_t> devices, Batch* in, Starts& starts) {
  for (auto id : devices) {
    if (in != nullptr && in->open_.erase(id) > 0) {
      release(id, starts);
      continue;
    }
    if (auto r = std::find(cmd->ready.begin(), cmd->ready.end(), id); r != cmd->ready.end()) {
      cmd->ready.erase(r);
      release(id, starts);
      continue;
    }
    auto line = waiting_.find(id);
    if (line == waiting_.end()) continue;
    auto& q = line->second;
    if (auto w = std::find(q.begin(), q.end(), cmd); w != q.end()) {
      q.erase(w);
      --waitingCount_;
      if (cmd->waiting > 0) --cmd->waiting;
      if (q.empty()) waiting_.erase(line);
    }
  }
  if (in == nullptr) over(cmd);
}

void CommandPool::start(Starts starts) {
  if (starts.runs.empty()) return;
  if (tStartLoop != nullptr && tStartLoop->pool == this) {
    for (auto& b : starts.runs) tStartLoop->runs->push_back(std::move(b));
    return;
  }
  std::deque<std::unique_ptr<Batch>> runs(std::make_move_iterator(starts.runs.begin()),
                                          std::make_move_iterator(starts.runs.end()));
  StartLoop here{this, &runs};
  StartLoop* outer = std::exchange(tStartLoop, &here);
  const bool mine = tEnding == this;
  while (!runs.empty()) {
    std::shared_ptr<Batch> batch(std::move(runs.front()));
    runs.pop_front();
    const Job& job = *batch->cmd_->job;
    if (job.Ended()) {
      dropUnrun(batch);
    } else if (!job.Waits(*batch)) {
      runBatch(std::move(batch), false);
    } else if (auto left = threads_->Post(batch, mine)) {
      for (const auto& b : left->runs) giveUp(b, left->why);
    }
  }
  tStartLoop = outer;
}

void CommandPool::runBatch(std::shared_ptr<Batch> batch, bool onThread) {
  // The run's places go back however it ends: a run that throws must not
  // keep its devices' places (and the command's runs) for good.
  struct Ends {
    CommandPool& pool;
    std::shared_ptr<Batch>& batch;
    bool onThread;
    ~Ends() {
      const CommandPool* outer = tEnding;
      if (onThread) tEnding = &pool;
      pool.runEnded(*batch);
      tEnding = outer;
      // The command's job may go with its last run; it goes here, not
      // whenever the threads drop the task.
      batch.reset();
    }
  } ends{*this, batch, onThread};
  batch->began_ = std::chrono::steady_clock::now();
  guarded("run", [&] { batch->cmd_->job->Run(*batch); });
}

void CommandPool::tellLocked(const CmdPtr& cmd) {
  if (std::exchange(cmd->told, true)) return;
  guarded("drop", [&] { cmd->job->Dropped(); });
}

void CommandPool::leaveLocked(CmdPtr cmd, Starts& starts) {
  tellLocked(cmd);
  over(cmd);
  // It goes (and its job with it) once the lock is let go.
  starts.gone.push_back(std::move(cmd));
}

void CommandPool::dropUnrun(const std::shared_ptr<Batch>& batch) {
  // As a run that found its session ended would: every part of the command
  // that has not run leaves, and the run ends.
  {
    std::lock_guard lock(mu_);
    tellLocked(batch->cmd_);
  }
  batch->DropAll();
  runEnded(*batch);
}

void CommandPool::giveUp(const std::shared_ptr<Batch>& batch, const util::err::Error& why) {
  Starts more;
  {
    std::lock_guard lock(mu_);
    auto& cmd = batch->cmd_;
    if (!cmd->parts) {
      for (auto id : batch->devices_) {
        if (batch->open_.erase(id) > 0) release(id, more);
      }
      if (cmd->devices.empty()) unnamedEnded(more);
      over(cmd);
      batch->first_ = true;
      batch->devices_.clear();
    } else if (batch->first_) {
      // No run of the command has started: all of it is given up.
      std::vector<std::uint32_t> left = cmd->devices;
      cmd->runs = 0;
      cmd->looked = true;
      dropLocked(cmd, left, batch.get(), more);
      over(cmd);
      batch->devices_ = std::move(left);
    } else {
      for (auto id : batch->devices_) {
        if (batch->open_.erase(id) > 0) release(id, more);
      }
      --cmd->runs;
      nextRun(cmd, more);
      over(cmd);
    }
    batch->open_.clear();
    nextRuns(more);
  }
  if (why.GetCode() == util::err::Code::kUnavailable) batch->noThread_ = why;
  guarded("refusal", [&] { batch->cmd_->job->Stopped(*batch); });
  start(std::move(more));
}

void CommandPool::runEnded(Batch& batch) {
  Starts starts;
  {
    std::lock_guard lock(mu_);
    const auto& cmd = batch.cmd_;
    for (auto id : batch.open_) {
      if (batch.deferred_) {
        cmd->ready.push_back(id);  // still holding its place
      } else {
        note(id, batch);
        release(id, starts);
      }
    }
    batch.open_.clear();
    if (!cmd->parts && cmd->devices.empty()) unnamedEnded(starts);
    if (cmd->parts) {
      --cmd->runs;
      if (batch.first_) cmd->looked = true;
      nextRun(cmd, starts);
    }
    nextRuns(starts);
    over(cmd);
  }
  start(std::move(starts));
}

void CommandPool::RunHere(std::shared_ptr<Job> job) {
  auto cmd = std::make_shared<Cmd>();
  cmd->job = std::move(job);
  // Counted nowhere: no place, no turn in a class.
  cmd->ended = true;
  auto batch = std::shared_ptr<Batch>(new Batch(*this, cmd, {}));
  batch->began_ = std::chrono::steady_clock::now();
  guarded("run", [&] { cmd->job->Run(*batch); });
}

std::size_t CommandPool::DropEnded() {
  Starts starts;
  std::size_t dropped = 0;
  std::lock_guard lock(mu_);
  std::unordered_map<const Cmd*, bool> ended;
  const auto leaves = [&](const CmdPtr& cmd) {
    auto [it, fresh] = ended.try_emplace(cmd.get(), false);
    if (fresh) it->second = cmd->job->Ended();
    if (!it->second) return false;
    if (cmd->parts && cmd->waiting > 0) --cmd->waiting;
    if (!cmd->told) ++dropped;
    leaveLocked(cmd, starts);
    return true;
  };
  // What waits in a line holds no place: taking it out frees nothing for
  // the commands behind it (a line is there only while its device's places
  // are held).
  for (auto line = waiting_.begin(); line != waiting_.end();) {
    auto& q = line->second;
    const auto before = q.size();
    std::erase_if(q, leaves);
    waitingCount_ -= before - q.size();
    line = q.empty() ? waiting_.erase(line) : std::next(line);
  }
  std::erase_if(unnamedWaiting_, leaves);
  return dropped;
}

void CommandPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  threads_->Stop();
  // What still waits for its devices (or its class) now never runs.
  std::vector<std::unique_ptr<Batch>> left;
  {
    std::lock_guard lock(mu_);
    std::unordered_map<Cmd*, std::size_t> at;
    std::vector<std::pair<CmdPtr, std::vector<std::uint32_t>>> cmds;
    for (auto& [id, line] : waiting_) {
      for (auto& cmd : line) {
        auto [it, fresh] = at.emplace(cmd.get(), cmds.size());
        if (fresh) cmds.emplace_back(cmd, std::vector<std::uint32_t>{});
        if (cmd->parts) cmds[it->second].second.push_back(id);
      }
    }
    for (auto& cmd : unnamedWaiting_) cmds.emplace_back(cmd, std::vector<std::uint32_t>{});
    unnamedWaiting_.clear();
    unnamedRunning_ = 0;
    waiting_.clear();
    waitingCount_ = 0;
    running_.clear();
    for (auto& [cmd, devices] : cmds) {
      devices.insert(devices.end(), cmd->ready.begin(), cmd->ready.end());
      cmd->ready.clear();
      cmd->waiting = 0;
      auto batch = std::unique_ptr<Batch>(new Batch(*this, cmd, std::move(devices)));
      batch->first_ = !cmd->parts || !cmd->looked;
      batch->open_.clear();
      cmd->ended = true;
      left.push_back(std::move(batch));
    }
  }
  for (auto& batch : left) guarded("refusal", [&] { batch->cmd_->job->Stopped(*batch); });
}

std::size_t CommandPool::Running(std::uint32_t device) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(device);
  return it == running_.end() ? 0 : it->second;
}

std::size_t CommandPool::Waiting() const {
  std::lock_guard lock(mu_);
  return waitingCount_ + unnamedWaiting_.size();
}

std::size_t CommandPool::Places(std::uint32_t device) const {
  std::lock_guard lock(mu_);
  return placesOf(device);
}

std::size_t CommandPool::Threads() const { return threads_->Alive(); }
std::size_t CommandPool::PeakThreads() const { return threads_->Peak(); }

}  // namespace relvane::gateway::master::command
