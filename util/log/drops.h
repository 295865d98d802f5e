#pragma once

// A warning that a flood would repeat for every item (a full queue dropping
// what it is offered) cut down to a few lines: the first drop is logged as
// it is, later ones are counted and logged at most once per interval, with
// the number dropped since the last line. So what a client or a master can
// make the gateway drop costs a bounded log, however long it goes on.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace relvane::util::log {

inline constexpr std::chrono::seconds kDropLogInterval{10};

// One source of drops. Not locked: its owner's lock guards it.
class DropLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DropLog(Clock::duration interval = kDropLogInterval) : interval_(interval) {}

  // Counts one drop. The number of drops the line to write now stands for
  // (this one included; 1 for the first drop, or the first after a quiet
  // interval), or 0 when no line is due.
  std::uint64_t Drop(Clock::time_point now = Clock::now()) {
    ++unlogged_;
    if (logged_ && now - last_ < interval_) return 0;
    logged_ = true;
    last_ = now;
    return std::exchange(unlogged_, 0);
  }

 private:
  Clock::duration interval_;
  Clock::time_point last_{};
  bool logged_ = false;
  std::uint64_t unlogged_ = 0;
};

// The line for `n` drops: `line` alone for one, else `line` followed by
// " (<n> <what> since the last warning)".
inline std::string DropText(std::string line, std::uint64_t n, std::string_view what) {
  if (n > 1) line += fmt::format(" ({} {} since the last warning)", n, what);
  return line;
}

}  // namespace relvane::util::log
