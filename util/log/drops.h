#pragma once

// A warning that a flood would repeat for every item (a full queue dropping
// what it is offered) cut down to a few lines: the first drop is logged as
// it is, later ones are counted and logged at most once per interval, with
// the number dropped since the last line. So what a client or a master can
// make the gateway drop costs a bounded log, however long it goes on.
//
// Bounded per source is not bounded for the process: a client with 4,096
// streams that read nothing would have each of them write its line every
// interval. So the sources of one process share DropWarnings: a few lines of
// their own per interval for all of them together; past those, what a source
// would have told goes into one line per interval and kind with the sum
// ("Monitoring queues of 4093 channels are full (1234567 events dropped since
// the last warning)"). Every drop is told once, in a line of its source's own
// or in a sum.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace relvane::util::log {

inline constexpr std::chrono::seconds kDropLogInterval{10};
// The lines of their own that all the sources of drop warnings write
// together in one interval; past them the counts go into the sums.
inline constexpr std::size_t kDropLinesPerInterval = 10;

// The line for `n` drops: `line` alone for one, else `line` followed by
// " (<n> <what> since the last warning)".
inline std::string DropText(std::string line, std::uint64_t n, std::string_view what) {
  if (n > 1) line += fmt::format(" ({} {} since the last warning)", n, what);
  return line;
}

// One kind of drop warning, as its sum reads: `sum(k)` is the line for the
// drops of k sources, followed as DropText has it by the count and `what`.
struct DropKind {
  std::string (*sum)(std::uint64_t sources);
  std::string_view what;
};

// The drop warnings of a process (or of one registry, for tests): the lines
// the sources may write in the current interval, the sums of what they could
// not, and a thread that writes the sums when the interval ends and calls
// back the sources that asked to tell later what they still owe (a channel
// whose drops stopped within its interval). The thread starts with the first
// thing it has to do; it waits for nothing but its own next time.
class DropWarnings {
 public:
  using Clock = std::chrono::steady_clock;

  // A holder of counts told later. Due runs on the warnings' thread with no
  // lock of the warnings held.
  class Source {
   public:
    virtual ~Source() = default;
    virtual void Due(Clock::time_point now) = 0;
  };

  explicit DropWarnings(Clock::duration interval = kDropLogInterval, std::size_t lines = kDropLinesPerInterval);
  // Writes the sums not yet written.
  ~DropWarnings();
  DropWarnings(const DropWarnings&) = delete;
  DropWarnings& operator=(const DropWarnings&) = delete;

  Clock::duration Interval() const;

  // Asks for a line of a source's own for its `n` drops of `kind`: true when
  // one of the interval's lines is left, and the caller writes it; false when
  // the `n` went into the kind's sum, told when the interval ends. `mark` is
  // the source's own, 0 at first: it counts the source once among the sum's
  // sources however often it adds to it.
  bool Line(const DropKind& kind, std::uint64_t n, std::uint64_t& mark, Clock::time_point now = Clock::now());

  // Calls source->Due once `at` has come, on the warnings' thread. A source
  // has one call at a time: the earliest asked.
  void CallAt(const std::shared_ptr<Source>& source, Clock::time_point at);

  // Writes the sums of the interval now and starts the next one.
  void WriteSums();

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& s);
  void EnsureThread(std::unique_lock<std::mutex>& lock);

  // Shared with the thread, which may outlive this object for a moment when
  // the last reference to it goes on that thread.
  std::shared_ptr<State> s_;
  std::thread thread_;
};

// The process's warnings, shared by the registry of real-time channels and
// the subscribers of status changes.
const std::shared_ptr<DropWarnings>& ProcessDropWarnings();

// One source of drops. Not locked: its owner's lock guards it.
class DropLog {
 public:
  using Clock = std::chrono::steady_clock;

  // With `kind` and `warnings`, its lines are among the few of the process
  // per interval, and past them its counts go into the kind's sum.
  explicit DropLog(Clock::duration interval = kDropLogInterval, const DropKind* kind = nullptr,
                   std::shared_ptr<DropWarnings> warnings = nullptr)
      : interval_(interval), kind_(kind), warnings_(std::move(warnings)) {}

  // Counts one drop. The number of drops the line to write now stands for
  // (this one included; 1 for the first drop, or the first after a quiet
  // interval), or 0 when no line is due or the count went into the sum.
  std::uint64_t Drop(Clock::time_point now = Clock::now()) {
    ++unlogged_;
    if (logged_ && now - last_ < interval_) return 0;
    return Tell(now);
  }

  // At the end of the drops (the source ends, or stops dropping for good):
  // the number the line to write now stands for, or 0 when none is untold or
  // the count went into the sum.
  std::uint64_t Rest(Clock::time_point now = Clock::now()) { return unlogged_ > 0 ? Tell(now) : 0; }

  // The drops counted since the last line, not yet told.
  std::uint64_t Untold() const { return unlogged_; }
  Clock::duration Interval() const { return interval_; }

 private:
  std::uint64_t Tell(Clock::time_point now) {
    logged_ = true;
    last_ = now;
    const std::uint64_t n = std::exchange(unlogged_, 0);
    if (warnings_ && kind_ && !warnings_->Line(*kind_, n, mark_, now)) return 0;
    return n;
  }

  Clock::duration interval_;
  const DropKind* kind_;
  std::shared_ptr<DropWarnings> warnings_;
  Clock::time_point last_{};
  bool logged_ = false;
  std::uint64_t unlogged_ = 0;
  std::uint64_t mark_ = 0;
};

}  // namespace relvane::util::log
