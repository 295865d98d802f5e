#include "gateway/master/command/lanes.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace relvane::gateway::master::command {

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
    if (open_.erase(device) > 0) pool_.release(device, starts);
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

CommandPool::CommandPool(std::size_t threads, std::size_t queue, std::size_t perDevice, std::size_t deviceQueue,
                         std::size_t partRuns)
    : threads_(threads == 0 ? 1 : threads),
      queue_(queue),
      perDevice_(perDevice == 0 ? 1 : perDevice),
      deviceQueue_(deviceQueue),
      partRuns_(partRuns == 0 ? 1 : partRuns),
      // Room for every run of every command taken, so that a run whose turn
      // has come is never turned away by the threads' own queue.
      pool_(threads_, (threads_ + queue_) * partRuns_) {}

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
  cmd->parts = devices.size() > 1;
  cmd->devices = std::move(devices);
  Starts starts;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || admitted_ >= threads_ + queue_) return Refusal{Refusal::Kind::kFull};
    // Where the command (or its part) for `id` goes: a place now when one is
    // left and nothing waits before it, else the line unless that is full.
    enum class Goes { kNow, kWaits, kRefused };
    const auto place = [&](std::uint32_t id) {
      auto line = waiting_.find(id);
      auto held = running_.find(id);
      const std::size_t running = held == running_.end() ? 0 : held->second;
      if (running < perDevice_ && line == waiting_.end()) return Goes::kNow;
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
      } else {
        starts.runs.push_back(std::unique_ptr<Batch>(new Batch(*this, cmd, {})));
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
    ++admitted_;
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
    // In the order they came.
    while (!line->second.empty() && held->second < perDevice_) {
      CmdPtr next = std::move(line->second.front());
      line->second.pop_front();
      --waitingCount_;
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
  if (admitted_ > 0) --admitted_;
  return true;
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
  // A run the threads do not take (the pool stops) is given up here, and
  // what that frees may be given up in turn: a work list, not recursion.
  auto& runs = starts.runs;
  while (!runs.empty()) {
    std::shared_ptr<Batch> batch(std::move(runs.back()));
    runs.pop_back();
    auto queued = pool_.Post([this, batch]() mutable {
      batch->cmd_->job->Run(*batch);
      runEnded(*batch);
      // The command's job may go with its last run; it goes here, not
      // whenever the pool drops the task.
      batch.reset();
    });
    if (queued) continue;
    Starts more;
    {
      std::lock_guard lock(mu_);
      auto& cmd = batch->cmd_;
      if (!cmd->parts) {
        for (auto id : batch->devices_) {
          if (batch->open_.erase(id) > 0) release(id, more);
        }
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
    if (queued.error().GetCode() == util::err::Code::kUnavailable) batch->noThread_ = queued.error();
    batch->cmd_->job->Stopped(*batch);
    for (auto& b : more.runs) runs.push_back(std::move(b));
  }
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
        release(id, starts);
      }
    }
    batch.open_.clear();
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

void CommandPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  pool_.Stop();
  // What still waits for its devices now never runs.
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
    admitted_ = 0;
  }
  for (auto& batch : left) batch->cmd_->job->Stopped(*batch);
}

std::size_t CommandPool::Running(std::uint32_t device) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(device);
  return it == running_.end() ? 0 : it->second;
}

std::size_t CommandPool::Waiting() const {
  std::lock_guard lock(mu_);
  return waitingCount_;
}

}  // namespace relvane::gateway::master::command
