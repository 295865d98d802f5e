#include "gateway/master/command/lanes.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace relvane::gateway::master::command {

CommandPool::CommandPool(std::size_t threads, std::size_t queue, std::size_t perDevice, std::size_t deviceQueue,
                         std::size_t multi, std::size_t multiQueue)
    : threads_(threads == 0 ? 1 : threads),
      queue_(queue),
      perDevice_(perDevice == 0 ? 1 : perDevice),
      deviceQueue_(deviceQueue),
      multi_(multi == 0 ? 1 : multi),
      multiQueue_(multiQueue),
      // Room for every command taken, so that a command whose turn has come
      // is never turned away by the threads' own queue.
      pool_(threads_, threads_ + queue_) {}

CommandPool::~CommandPool() { Stop(); }

std::optional<CommandPool::Refusal> CommandPool::Submit(std::vector<std::uint32_t> devices, std::function<void()> task,
                                                        std::function<void()> refused) {
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  const bool multi = devices.size() > 1;
  if (multi) devices = {};
  Command cmd{std::move(devices), multi, std::move(task), std::move(refused)};
  {
    std::lock_guard lock(mu_);
    if (stopping_ || admitted_ >= threads_ + queue_) return Refusal{Refusal::Kind::kFull};
    bool now = true;
    if (multi) {
      // Its own line: it starts now when a place is left and none waits.
      now = multiLine_.running < multi_ && multiLine_.waiting == 0;
      if (!now && multiLine_.waiting >= multiQueue_) return Refusal{Refusal::Kind::kMultiBusy};
      ++(now ? multiLine_.running : multiLine_.waiting);
    } else {
      // It starts now when its device has a place left beside the commands
      // that run and those that wait for it.
      for (auto id : cmd.devices) {
        auto it = lines_.find(id);
        if (it != lines_.end() && it->second.running + it->second.waiting >= perDevice_) {
          now = false;
          break;
        }
      }
      if (!now) {
        for (auto id : cmd.devices) {
          auto it = lines_.find(id);
          if (it != lines_.end() && it->second.waiting >= deviceQueue_) {
            return Refusal{Refusal::Kind::kDeviceBusy, id};
          }
        }
      }
      for (auto id : cmd.devices) ++(now ? lines_[id].running : lines_[id].waiting);
    }
    ++admitted_;
    if (!now) {
      waiting_.push_back(std::move(cmd));
      return std::nullopt;
    }
  }
  start(std::move(cmd));
  return std::nullopt;
}

void CommandPool::start(Command cmd) {
  // The command holds its places until it has run; `devices` outlives the
  // task, which may release its captures as it ends.
  auto devices = std::make_shared<std::vector<std::uint32_t>>(std::move(cmd.devices));
  auto refused = std::make_shared<std::function<void()>>(std::move(cmd.refused));
  const bool multi = cmd.multi;
  const bool queued = pool_.Submit([this, devices, multi, task = std::move(cmd.task)]() mutable {
    task();
    task = nullptr;
    finished(*devices, multi);
  });
  if (queued) return;
  if (*refused) (*refused)();
  finished(*devices, multi);
}

void CommandPool::finished(const std::vector<std::uint32_t>& devices, bool multi) {
  std::vector<Command> ready;
  {
    std::lock_guard lock(mu_);
    if (admitted_ > 0) --admitted_;
    if (multi && multiLine_.running > 0) --multiLine_.running;
    for (auto id : devices) {
      auto it = lines_.find(id);
      if (it == lines_.end()) continue;
      if (it->second.running > 0) --it->second.running;
      if (it->second.running == 0 && it->second.waiting == 0) lines_.erase(it);
    }
    // In the order they came: a waiting command starts when each of its
    // devices has a place beside those that run and a place kept for every
    // command still waiting before it.
    std::unordered_map<std::uint32_t, std::size_t> before;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->multi) {
        // Their own line, in order: once one has to wait, so do those after.
        if (multiLine_.running >= multi_) {
          ++it;
          continue;
        }
        --multiLine_.waiting;
        ++multiLine_.running;
        ready.push_back(std::move(*it));
        it = waiting_.erase(it);
        continue;
      }
      bool fits = true;
      for (auto id : it->devices) {
        const auto& line = lines_[id];
        auto b = before.find(id);
        if (line.running + (b == before.end() ? 0 : b->second) >= perDevice_) {
          fits = false;
          break;
        }
      }
      if (!fits) {
        for (auto id : it->devices) ++before[id];
        ++it;
        continue;
      }
      for (auto id : it->devices) {
        auto& line = lines_[id];
        --line.waiting;
        ++line.running;
      }
      ready.push_back(std::move(*it));
      it = waiting_.erase(it);
    }
  }
  // Started outside the lock: a refusal ends the command here and frees its
  // places for the next.
  for (auto& cmd : ready) start(std::move(cmd));
}

void CommandPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  pool_.Stop();
  // What waits for its devices now never runs.
  std::list<Command> left;
  {
    std::lock_guard lock(mu_);
    left.swap(waiting_);
    lines_.clear();
    multiLine_ = {};
    admitted_ = 0;
  }
  for (auto& cmd : left) {
    if (cmd.refused) cmd.refused();
  }
}

std::size_t CommandPool::Running(std::uint32_t device) const {
  std::lock_guard lock(mu_);
  auto it = lines_.find(device);
  return it == lines_.end() ? 0 : it->second.running;
}

std::size_t CommandPool::RunningMulti() const {
  std::lock_guard lock(mu_);
  return multiLine_.running;
}

std::size_t CommandPool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace relvane::gateway::master::command
