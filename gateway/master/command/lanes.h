#pragma once

// The threads the master's commands run on, with a line of its own for each
// device: a command waits for the devices it names, never for a thread held
// by another device's commands.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "proto/socket/io/worker_pool.h"

namespace relvane::gateway::master::command {

// Commands that run at once, and that may wait beside them (for a thread or
// for their devices).
inline constexpr std::size_t kCommandThreads = 16;
inline constexpr std::size_t kCommandQueue = 256;
// Commands naming one device that run at once: a quarter of the threads, so
// that a silent device, or a master that sends one device many commands,
// leaves the others three quarters of them. A device serves its exchanges
// one after the other, so more of its commands at once would gain little.
inline constexpr std::size_t kDeviceThreads = 4;
// Commands naming one device that may wait for it beyond those; more are
// refused at once. A command that waits holds no thread.
inline constexpr std::size_t kDeviceQueue = 32;
// Commands naming several devices wait for the slowest of them, so they
// share one line of their own instead of holding places in their devices'
// lines: a silent device among them then holds up only such commands, never
// one that names a device beside it alone. At most this many run at once,
// and this many more wait.
inline constexpr std::size_t kMultiThreads = 4;
inline constexpr std::size_t kMultiQueue = 32;

// A fixed set of threads for the master's commands. A command names the
// devices it acts on (the device of a single-device request, the list of a
// multi-device one; none for the others). A command for one device holds a
// place on it from the time it is handed to a thread until it ends. At most
// `perDevice` commands hold places on one device; a further command for that
// device waits in the device's line, holding no thread, and past
// `deviceQueue` waiting the device's commands are refused. The lines keep
// the order the commands came in: a command only ever passes one that waits
// before it on its device when a place is left for each of those that wait
// before it, so every command gets its turn. Commands for several devices
// run `multi` at once and wait, `multiQueue` at most, in a line of their
// own, in the order they came, holding no place on their devices. Commands
// that name no device run as threads come free.
class CommandPool {
 public:
  struct Refusal {
    enum class Kind {
      kFull,        // as many commands in progress as the pool takes
      kDeviceBusy,  // the device's line is full
      kMultiBusy,   // the line of commands for several devices is full
    } kind;
    std::uint32_t device = 0;  // for kDeviceBusy
  };

  CommandPool(std::size_t threads, std::size_t queue, std::size_t perDevice = kDeviceThreads,
              std::size_t deviceQueue = kDeviceQueue, std::size_t multi = kMultiThreads,
              std::size_t multiQueue = kMultiQueue);
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;

  // Takes a command: `task` runs on a thread of the pool once its devices
  // have room. In the rare case that the pool stops before that, `refused`
  // runs instead (on the thread that found it out); exactly one of the two
  // runs. Never waits. A refusal is returned when the pool has no room for
  // the command: then neither runs.
  std::optional<Refusal> Submit(std::vector<std::uint32_t> devices, std::function<void()> task,
                                std::function<void()> refused = {});

  // Stops taking commands, runs what has been started, refuses what still
  // waits for its devices and joins the threads.
  void Stop();

  std::size_t Threads() const { return threads_; }
  std::size_t Capacity() const { return queue_; }
  std::size_t DeviceQueue() const { return deviceQueue_; }
  std::size_t MultiQueue() const { return multiQueue_; }
  // Commands holding places on the device, commands for several devices
  // that run, and commands waiting in lines.
  std::size_t Running(std::uint32_t device) const;
  std::size_t RunningMulti() const;
  std::size_t Waiting() const;

 private:
  struct Command {
    std::vector<std::uint32_t> devices;  // sorted, each once; none for several
    bool multi = false;                  // for several devices
    std::function<void()> task;
    std::function<void()> refused;
  };
  struct Line {
    std::size_t running = 0;
    std::size_t waiting = 0;
  };

  void start(Command cmd);
  void finished(const std::vector<std::uint32_t>& devices, bool multi);

  const std::size_t threads_;
  const std::size_t queue_;
  const std::size_t perDevice_;
  const std::size_t deviceQueue_;
  const std::size_t multi_;
  const std::size_t multiQueue_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::size_t admitted_ = 0;  // taken and not yet ended: started or waiting
  std::unordered_map<std::uint32_t, Line> lines_;
  Line multiLine_;
  std::list<Command> waiting_;  // in the order they came
  // Last: its threads, which end commands here, are joined before the rest goes.
  proto::socket::io::WorkerPool pool_;
};

}  // namespace relvane::gateway::master::command
