#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "proto/socket/queue/queue.h"
#include "util/err/error.h"

// Threads for the per-device command sequences of a fan-out (read a record,
// change it, write it back): each mostly waits for its device.
//
// Every call gets lanes of its own: at most kLaneWidth of its sequences run
// at once, each on a thread taken from a process-wide set that grows when
// all its threads are busy (up to kMaxSequenceThreads) and shrinks again when
// they idle. So one call's silent devices hold up only that call: another
// call never waits for a thread behind them. Past the limit of threads a
// call's lanes wait for the first threads that come free and then run side
// by side as before; only with no thread at all (a limit of 0, or none to be
// had from the system) do its sequences run on the call's own thread.
namespace relvane::proto::command::multi {

inline constexpr std::size_t kLaneWidth = 64;
inline constexpr std::size_t kMaxSequenceThreads = 1024;

class Lanes;

// One sequence: run once, by a lane or by the thread that waits for it.
class Task {
 public:
  explicit Task(std::move_only_function<util::err::Status()> fn) : fn_(std::move(fn)) {}

  // Runs the sequence here unless a lane already took it; gives its result.
  util::err::Status Wait();
  // Reports the end of the sequence to c (at once when it has ended, or
  // when no lane will take it and Wait is to run it).
  void ReportTo(socket::queue::CompletionPtr c);

 private:
  friend class Lanes;
  // True for the one caller that may run the sequence.
  bool Claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  void Run();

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
  static std::shared_ptr<Lanes> Make(std::size_t width = kLaneWidth);

  // Queues the sequence on a lane of this call; never waits.
  TaskPtr Start(std::move_only_function<util::err::Status()> fn);

  explicit Lanes(std::size_t width) : width_(width == 0 ? 1 : width) {}

  // Whether a lane runs, or waits for a thread to run, the queued tasks.
  bool WillRun();

 private:
  void Lane();

  const std::size_t width_;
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
