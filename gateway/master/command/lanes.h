#pragma once

// The threads the master's commands run on, with a line of its own for each
// device: a command waits for the devices it names, never for a thread held
// by another device's commands.

#include <chrono>
#include <condition_variable>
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

#include "util/err/error.h"

namespace relvane::gateway::master::command {

// Commands that name no device (a Connect, a device search, the gateway's
// own lists) that run at once, and that may wait beside them; more are
// refused. They are a class of their own: what waits there (an address that
// never answers a Connect) never refuses or delays a command for a device.
inline constexpr std::size_t kUnnamedRuns = 16;
inline constexpr std::size_t kUnnamedQueue = 256;
// Commands (or parts of commands) for one device that run at once. A device
// serves its exchanges one after the other, so more of its commands at once
// would gain little.
inline constexpr std::size_t kDeviceThreads = 4;
// A device whose command has taken its whole time-out holds one place, not
// kDeviceThreads, until a command of it ends within the time-out again (it
// answers): a silent device holds one thread, however many commands wait
// for it.
inline constexpr std::size_t kSilentDeviceThreads = 1;
// Devices remembered as silent, at most: past that a further silent device
// keeps its kDeviceThreads places.
inline constexpr std::size_t kSilentDevices = 65536;
// Threads of the pool at most. A thread is started only for a run that may
// wait (for a device that is connected, an address, a search), when no
// thread is free or about to be (one whose run is ending takes the next
// run itself); a run that cannot wait runs on the thread that hands it out.
// Threads end after kIdleThreadEnd without work, so what the pool holds
// follows what waits: kDeviceThreads per device that answers while it has
// that many commands, one per silent device, kUnnamedRuns for the rest.
// Past the bound a run waits for a thread in the order it came.
inline constexpr std::size_t kMaxCommandThreads = 4096;
inline constexpr std::chrono::seconds kIdleThreadEnd{10};
// Commands (or parts) for one device that may wait for it beyond those;
// more are refused at once. What waits holds no thread.
inline constexpr std::size_t kDeviceQueue = 32;
// Runs of one command for several devices at once: parts whose devices have
// room while the command has this many runs going wait (holding their
// places) for one of them to end, so that one command, however many of its
// devices are slow, holds at most this many threads.
inline constexpr std::size_t kPartRuns = 4;

// The threads of the master's commands. A command names the devices it acts
// on (the device of a single-device request, the list of a multi-device one;
// none for the others).
//
// A command for one device holds a place on it from the time it is handed
// to a thread until it ends. At most `perDevice` commands hold places on one
// device (one while the device is silent: its last command took the whole
// time-out); a further command for that device waits in the device's line,
// holding no thread, and past `deviceQueue` waiting the device's commands
// are refused. A line keeps the order its commands came in. Nothing else
// refuses a command for a device: what other devices' lines hold does not
// count against it.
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
// when its run ends. Commands that name no device run `unnamedRuns` at once
// and `unnamedQueue` more wait, in the order they came; more are refused.
//
// A run takes a thread of the pool only when it may wait (Job::Waits): a
// run that cannot (its devices not connected) runs at once on the thread
// that hands it out, the caller of Submit or the thread whose run made
// room, and a command whose session has ended (Job::Ended) is dropped
// where it waits, without a run (DropEnded sweeps the lines at once).
//
// However a run ends (an exception included: it is caught here and logged),
// its places go back.
class CommandPool {
 public:
  struct Refusal {
    enum class Kind {
      kFull,        // a command naming no device, and its class is full (or the pool stops)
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
    // A command for several devices that lists one device alone, run in
    // parts all the same (it is answered in the same form).
    virtual bool InParts() const { return false; }
    // Whether the run may wait for something outside the gateway (a device,
    // an address): only such a run is given a thread of the pool. One that
    // cannot runs at once, on the thread that hands it out. Asked outside
    // the pool's lock, just before the run. Ended is asked under it too.
    virtual bool Waits(const Batch&) const { return true; }
    // The command's session has ended: what of it has not run is dropped
    // without a run (its waiting parts leave their lines, its places go
    // back), and Dropped is told, once. A run in progress goes on.
    virtual bool Ended() const { return false; }
    // Told under the pool's lock: it only takes note.
    virtual void Dropped() {}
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
    std::chrono::steady_clock::time_point began_{};  // when a thread took the run
    std::vector<std::uint32_t> refused_;
    std::optional<util::err::Error> noThread_;
    bool parts_ = false;
    bool first_ = false;
    bool whole_ = false;
    bool deferred_ = false;
  };

  // How long a device's part of a run may last before the device counts as
  // silent (its time-out); zero or less: never.
  using TimeOut = std::function<std::chrono::milliseconds()>;

  CommandPool(std::size_t unnamedRuns, std::size_t unnamedQueue, std::size_t perDevice = kDeviceThreads,
              std::size_t deviceQueue = kDeviceQueue, std::size_t partRuns = kPartRuns, TimeOut timeOut = {},
              std::size_t maxThreads = kMaxCommandThreads);
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;

  // Takes a command: its job runs as its devices have room (see above);
  // exactly one of its first run and Stopped (with First()) comes. Never
  // waits for room or for a thread; a first run that cannot wait runs
  // before it returns. A refusal is returned when the pool has no
  // room for the command, or the line of its one device is full: then
  // nothing of the job runs (only a command naming no device is refused
  // for want of room, in its own class). A command for several devices is never
  // refused for its devices: a part whose line is full is given to the
  // first run as refused.
  std::optional<Refusal> Submit(std::vector<std::uint32_t> devices, std::shared_ptr<Job> job);
  // The same with a task run once per run and `refused` run in place of
  // Stopped.
  std::optional<Refusal> Submit(std::vector<std::uint32_t> devices, std::function<void()> task,
                                std::function<void()> refused = {});
  // Runs a command that waits for nothing (an answer from the gateway's own
  // tables) on the calling thread, now: it takes no place, no thread and no
  // turn in the class of commands naming no device.
  void RunHere(std::shared_ptr<Job> job);
  // Drops every command whose session has ended (Job::Ended) from the lines
  // it waits in, without a run; their runs in progress go on. Returns how
  // many commands it dropped.
  std::size_t DropEnded();

  // Stops taking commands, runs what has been started, gives what still
  // waits for its devices to Stopped and joins the threads.
  void Stop();

  std::size_t UnnamedQueue() const { return unnamedQueue_; }
  std::size_t DeviceQueue() const { return deviceQueue_; }
  // Places held on the device (commands or parts that run, or have room and
  // are about to), and commands or parts waiting in lines (the devices' and
  // that of commands naming no device).
  std::size_t Running(std::uint32_t device) const;
  std::size_t Waiting() const;
  // Places the device may hold now (fewer while it is silent).
  std::size_t Places(std::uint32_t device) const;
  // Threads of the pool now, and at most so far.
  std::size_t Threads() const;
  std::size_t PeakThreads() const;

 private:
  using Cmd = Batch::Cmd;
  using CmdPtr = std::shared_ptr<Cmd>;
  // What places given back lead to: runs to start once the lock is let go,
  // and commands in parts whose parts found room (they run together, once
  // every place to give back has been).
  struct Starts {
    std::vector<std::unique_ptr<Batch>> runs;
    std::vector<CmdPtr> found;
    std::vector<CmdPtr> gone;  // dropped: they go once the lock is let go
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
  // Hands the runs out: each to a thread when it may wait, else run here;
  // those of an ended session dropped. What they hand out in turn joins the
  // same loop (no recursion).
  void start(Starts starts);
  // A run on the calling thread; `onThread` for a thread of the pool (the
  // next run its end hands out may go to that thread itself).
  void runBatch(std::shared_ptr<Batch> batch, bool onThread);
  // A run of an ended session, dropped instead of run.
  void dropUnrun(const std::shared_ptr<Batch>& batch);
  // A run no thread takes (the pool stops, or no thread can be had).
  void giveUp(const std::shared_ptr<Batch>& batch, const util::err::Error& why);
  // Under mu_: tells the command's job it was dropped, once.
  void tellLocked(const CmdPtr& cmd);
  // Under mu_: a command of an ended session leaves the line it was taken
  // from, without a run.
  void leaveLocked(CmdPtr cmd, Starts& starts);
  void runEnded(Batch& batch);
  // Under mu_: the places the device may hold; and what the end of its part
  // of the run says of it (silent when the part took the whole time-out,
  // else answering).
  std::size_t placesOf(std::uint32_t device) const;
  void note(std::uint32_t device, const Batch& batch);
  // Under mu_: a command naming no device has ended; the next one runs.
  void unnamedEnded(Starts& starts);

  // Threads started as runs come, ending when idle.
  class RunThreads;

  const std::size_t unnamedRuns_;
  const std::size_t unnamedQueue_;
  const std::size_t perDevice_;
  const std::size_t deviceQueue_;
  const std::size_t partRuns_;
  const TimeOut timeOut_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::unordered_map<std::uint32_t, std::size_t> running_;          // places held, by device
  std::unordered_map<std::uint32_t, std::deque<CmdPtr>> waiting_;  // lines, by device (none empty)
  std::size_t waitingCount_ = 0;
  std::unordered_set<std::uint32_t> silent_;  // devices whose last part took the whole time-out
  std::size_t unnamedRunning_ = 0;
  std::deque<CmdPtr> unnamedWaiting_;
  // Last: its threads, which end commands here, are joined before the rest goes.
  std::unique_ptr<RunThreads> threads_;
};

}  // namespace relvane::gateway::master::command
