#pragma once

// The threads the master's commands run on, with a line of its own for each
// device: a command waits for the devices it names, never for a thread held
// by another device's commands.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "proto/socket/io/worker_pool.h"

namespace relvane::gateway::master::command {

// Commands that run at once, and that may wait beside them (for a thread or
// for their devices).
inline constexpr std::size_t kCommandThreads = 16;
inline constexpr std::size_t kCommandQueue = 256;
// Commands (or parts of commands) for one device that run at once: a
// quarter of the threads, so that a silent device, or a master that sends
// one device many commands, leaves the others three quarters of them. A
// device serves its exchanges one after the other, so more of its commands
// at once would gain little.
inline constexpr std::size_t kDeviceThreads = 4;
// Commands (or parts) for one device that may wait for it beyond those;
// more are refused at once. What waits holds no thread.
inline constexpr std::size_t kDeviceQueue = 32;
// Runs of one command for several devices at once: parts whose devices have
// room while the command has this many runs going wait (holding their
// places) for one of them to end, so that one command, however many of its
// devices are slow, holds at most this many threads.
inline constexpr std::size_t kPartRuns = 4;

// A fixed set of threads for the master's commands. A command names the
// devices it acts on (the device of a single-device request, the list of a
// multi-device one; none for the others).
//
// A command for one device holds a place on it from the time it is handed
// to a thread until it ends. At most `perDevice` commands hold places on one
// device; a further command for that device waits in the device's line,
// holding no thread, and past `deviceQueue` waiting the device's commands
// are refused. A line keeps the order its commands came in.
//
// A command for several devices runs in parts, one per device, each in its
// device's line like a command for that device alone: a slow or silent
// device holds up only the parts for it, never a command or part for
// another device. Its first run comes at once, with the parts that found
// room (and those refused, their lines full); the command may run all of
// them then, or look at itself first and leave them to the next run. Then
// each part that waited runs once its device has room, together with the
// other parts of the command that have room then, as one run; a part's
// place is given back as soon as the part has ended (Batch::Done), not
// when its run ends. Commands that name no device run as threads come free.
class CommandPool {
 public:
  struct Refusal {
    enum class Kind {
      kFull,        // as many commands in progress as the pool takes
      kDeviceBusy,  // the line of the command's one device is full
    } kind;
    std::uint32_t device = 0;  // for kDeviceBusy
  };

  class Batch;

  // A command as the pool runs it.
  class Job {
   public:
    virtual ~Job() = default;
    // Runs on a thread of the pool: once for a command for one device or
    // none; for several devices once per batch of its parts, the first run
    // first and alone, later runs possibly side by side.
    virtual void Run(Batch& batch) = 0;
    // In place of runs that will not come, the pool having stopped first
    // (or having no thread for them, none to be started: left.NoThread()):
    // `left` holds the parts left (none for a command for one device or
    // none), and is First() when no run of the command has started.
    virtual void Stopped(Batch& left) = 0;
    // Runs of this command's parts at once, at most (and at most the pool's
    // own bound).
    virtual std::size_t MaxRuns() const { return std::numeric_limits<std::size_t>::max(); }
  };

  // What one run is for. Its methods are called on the run's thread, while
  // the run lasts.
  class Batch {
   public:
    // The parts of this run, each holding its device's place: the device of
    // a command for one device.
    const std::vector<std::uint32_t>& Devices() const { return devices_; }
    // A command for several devices, run in parts; All() are its devices.
    bool Parts() const { return parts_; }
    const std::vector<std::uint32_t>& All() const;
    // The first run of a command for several devices.
    bool First() const { return first_; }
    // First run: every part of the command is in it (none waits, none was
    // refused).
    bool Whole() const { return whole_; }
    // First run: the parts refused at once, their devices' lines full.
    const std::vector<std::uint32_t>& Refused() const { return refused_; }
    // The device's part of this run has ended: its place goes back now.
    void Done(std::uint32_t device);
    // These parts of the command will not run: those waiting leave their
    // lines, those holding places (in this run or not yet run) give them
    // back.
    void Drop(std::span<const std::uint32_t> devices);
    // Every part of the command that has not run, and this run's.
    void DropAll();
    // First run: runs none of Devices(); they keep their places and are run
    // next, with the parts that found room meanwhile.
    void Defer();
    // In Job::Stopped: why no thread took the run, when that was the cause
    // rather than the pool's stop; null otherwise.
    const util::err::Error* NoThread() const { return noThread_ ? &*noThread_ : nullptr; }

   private:
    friend class CommandPool;
    struct Cmd;
    Batch(CommandPool& pool, std::shared_ptr<Cmd> cmd, std::vector<std::uint32_t> devices);

    CommandPool& pool_;
    std::shared_ptr<Cmd> cmd_;
    std::vector<std::uint32_t> devices_;
    std::unordered_set<std::uint32_t> open_;  // of devices_, still holding places
    std::vector<std::uint32_t> refused_;
    std::optional<util::err::Error> noThread_;
    bool parts_ = false;
    bool first_ = false;
    bool whole_ = false;
    bool deferred_ = false;
  };

  CommandPool(std::size_t threads, std::size_t queue, std::size_t perDevice = kDeviceThreads,
              std::size_t deviceQueue = kDeviceQueue, std::size_t partRuns = kPartRuns);
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;

  // Takes a command: its job runs on the pool's threads as its devices have
  // room (see above); exactly one of its first run and Stopped (with
  // First()) comes. Never waits. A refusal is returned when the pool has no
  // room for the command, or the line of its one device is full: then
  // nothing of the job runs. A command for several devices is never
  // refused for its devices: a part whose line is full is given to the
  // first run as refused.
  std::optional<Refusal> Submit(std::vector<std::uint32_t> devices, std::shared_ptr<Job> job);
  // The same with a task run once per run and `refused` run in place of
  // Stopped.
  std::optional<Refusal> Submit(std::vector<std::uint32_t> devices, std::function<void()> task,
                                std::function<void()> refused = {});

  // Stops taking commands, runs what has been started, gives what still
  // waits for its devices to Stopped and joins the threads.
  void Stop();

  std::size_t Threads() const { return threads_; }
  std::size_t Capacity() const { return queue_; }
  std::size_t DeviceQueue() const { return deviceQueue_; }
  // Places held on the device (commands or parts that run, or have room and
  // are about to), and commands or parts waiting in lines.
  std::size_t Running(std::uint32_t device) const;
  std::size_t Waiting() const;

 private:
  using Cmd = Batch::Cmd;
  using CmdPtr = std::shared_ptr<Cmd>;
  // What places given back lead to: runs to start once the lock is let go,
  // and commands in parts whose parts found room (they run together, once
  // every place to give back has been).
  struct Starts {
    std::vector<std::unique_ptr<Batch>> runs;
    std::vector<CmdPtr> found;
  };

  // Under mu_: gives the device's place back and hands it to what waits.
  void release(std::uint32_t device, Starts& starts);
  // Under mu_: the next run of a command in parts, when it may have one;
  // and that of each command whose parts found room.
  void nextRun(const CmdPtr& cmd, Starts& starts);
  void nextRuns(Starts& starts);
  // Under mu_: the command has nothing left; whether it has just ended.
  bool over(const CmdPtr& cmd);
  void dropLocked(const CmdPtr& cmd, std::span<const std::uint32_t> devices, Batch* in, Starts& starts);
  void start(Starts starts);
  void runEnded(Batch& batch);
  void stopRun(std::unique_ptr<Batch> batch);

  const std::size_t threads_;
  const std::size_t queue_;
  const std::size_t perDevice_;
  const std::size_t deviceQueue_;
  const std::size_t partRuns_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::size_t admitted_ = 0;  // taken and not yet ended
  std::unordered_map<std::uint32_t, std::size_t> running_;          // places held, by device
  std::unordered_map<std::uint32_t, std::deque<CmdPtr>> waiting_;  // lines, by device (none empty)
  std::size_t waitingCount_ = 0;
  // Last: its threads, which end commands here, are joined before the rest goes.
  proto::socket::io::WorkerPool pool_;
};

}  // namespace relvane::gateway::master::command
