#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "proto/socket/queue/queue.h"
#include "util/err/error.h"
#include "util/thread/call.h"
#include "util/thread/start.h"

// Threads for the per-device command sequences of a fan-out (read a record,
// change it, write it back): each mostly waits for its device.
//
// Every call gets lanes of its own: at most kLaneWidth of its sequences run
// at once, each on a thread taken from a process-wide set that grows when
// all its threads are busy (up to kMaxSequenceThreads) and shrinks again when
// they idle. So one call's silent devices hold up only that call: another
// call never waits for a thread behind them. Past the limit of threads a
// call's lanes wait for the first threads that come free and then run side
// by side as before; a lane that finds no thread at all (a limit of 0, or
// none to be had from the system just then) leaves its sequences to the
// call's own thread.
//
// A sequence carries the call it works for: one whose call has ended (its
// deadline passed, its caller cancelled or left) by the time a lane takes it
// sends nothing and reports the call's end, and so does every exchange a
// running sequence would start after that.
namespace relvane::proto::command::multi {

inline constexpr std::size_t kLaneWidth = 64;
inline constexpr std::size_t kMaxSequenceThreads = 1024;
// How long a thread of the set waits idle for work before it ends.
inline constexpr std::chrono::seconds kSequenceIdleEnd{30};

// A set of threads that grows while work waits, up to a limit, and shrinks as
// its threads idle. Every job queued here is run, or handed back:
//   - the count of threads counts threads that exist (and those being
//     started, apart), never one whose start may yet fail;
//   - below the limit every queued job has a thread of its own, idle or
//     being started for it: queueing wakes an idle thread at once, and
//     starts threads for every job without one (those left by starts that
//     failed earlier too), so no job waits behind another;
//   - a job that finds no thread (none idle, none can be started) stays
//     with its caller (Queue is false), which runs it on its own thread:
//     a spell of failed starts leaves no backlog behind it;
//   - when the last start fails with no thread left, every job still queued
//     has none: the others are handed back to their owners (`noThread`).
class ThreadSet {
 public:
  // Starts a thread running `body`, as util::thread::StartDetached does
  // (tests put a starter of their own in its place).
  using Starter = std::function<util::err::Status(util::thread::Job& body)>;

  struct Job {
    // Runs on a thread of the set.
    std::move_only_function<void()> run;
    // Runs instead, once, when no thread of the set will ever take the job;
    // on the thread that found it out, outside every lock of the set.
    std::move_only_function<void()> noThread;
  };

  explicit ThreadSet(std::size_t max = kMaxSequenceThreads,
                     std::chrono::steady_clock::duration idleEnd = kSequenceIdleEnd, Starter start = {});
  // Lets the threads finish what is queued and waits for them to end.
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Queues the job: true when a thread of the set runs it (an idle one, one
  // started now, or past the limit the first busy one that comes free) or,
  // should the set lose every thread first, its `noThread` runs. False when
  // no thread is idle and none can be made (or the limit is 0): the job is
  // left with the caller, whole, and neither of its functions runs. Never
  // waits for a thread.
  bool Queue(Job& job);

  // Threads that exist, and the idle ones among them.
  std::size_t Threads();
  std::size_t Idle();
  void SetMax(std::size_t n);

 private:
  struct Queued {
    std::uint64_t seq;
    Job job;
  };
  void Work();

  const std::chrono::steady_clock::duration idleEnd_;
  const Starter start_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> jobs_;
  std::uint64_t next_ = 0;
  std::size_t threads_ = 0;   // running
  std::size_t starting_ = 0;  // asked for, not yet running (the start may fail)
  std::size_t idle_ = 0;
  std::size_t max_;
  bool stopping_ = false;
};

// The process-wide set of the sequences' threads.
ThreadSet& SequenceThreadSet();

class Lanes;

// One device's sequence: run once, by a lane or by the thread that waits for
// it, under the scope of the call it was started for.
class Task {
 public:
  Task(std::uint32_t deviceID, util::thread::CallStatePtr call, std::move_only_function<util::err::Status()> fn)
      : deviceID_(deviceID), call_(std::move(call)), fn_(std::move(fn)) {}

  // Runs the sequence here unless a lane already took it; gives its result.
  util::err::Status Wait();
  // Reports the end of the sequence to c (at once when it has ended, or
  // when no lane will take it and Wait is to run it).
  void ReportTo(socket::queue::CompletionPtr c);
  // For a waiter whose call has ended: a task no lane has taken yet is
  // ended without running, with the call's end as its result (true); false
  // when it runs or has run already.
  bool Abandon(util::thread::CallEnd end);

 private:
  friend class Lanes;
  // True for the one caller that may run the sequence.
  bool Claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  void Run();
  void Finish(util::err::Status st);
  // No lane will take the task: a report waiting for it goes now, so its
  // waiter runs it.
  void NoLane();

  const std::uint32_t deviceID_;
  const util::thread::CallStatePtr call_;
  std::atomic<bool> claimed_{false};
  // The lanes it was queued on, until it has run (under mu_).
  std::shared_ptr<Lanes> lanes_;
  std::move_only_function<util::err::Status()> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<util::err::Status> result_;
  socket::queue::CompletionPtr report_;
};
using TaskPtr = std::shared_ptr<Task>;

// The lanes of one call.
class Lanes : public std::enable_shared_from_this<Lanes> {
 public:
  // Lanes on `threads` (by default the process-wide set).
  static std::shared_ptr<Lanes> Make(std::size_t width = kLaneWidth, ThreadSet* threads = nullptr);

  Lanes(std::size_t width, ThreadSet& threads) : width_(width == 0 ? 1 : width), threads_(threads) {}

  // Queues device `deviceID`'s sequence on a lane of this call; never waits.
  // The sequence works for the call of the calling thread.
  TaskPtr Start(std::uint32_t deviceID, std::move_only_function<util::err::Status()> fn);

  // Whether a lane runs, or waits for a thread to run, the queued tasks.
  bool WillRun();

 private:
  void Lane();
  // A lane that got no thread: when none is left, the tasks still queued
  // go back to their waiters.
  void NoThread();

  const std::size_t width_;
  ThreadSet& threads_;
  std::mutex mu_;
  std::deque<TaskPtr> queue_;
  // Lanes running or waiting for a thread.
  std::size_t running_ = 0;
};

// Threads of the process-wide set: alive, and idle among them (tests).
std::size_t SequenceThreads();
std::size_t IdleSequenceThreads();
// Changes the limit of threads (tests: a limit of 0 leaves every sequence
// to its waiter).
void SetMaxSequenceThreads(std::size_t n);

}  // namespace relvane::proto::command::multi
