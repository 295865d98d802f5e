// The drop warnings of a process: each source's lines a few per interval for
// all of them together, and past those one line per interval and kind with
// the sum, written when the interval ends without any further drop.

#include "util/log/drops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "util/log/log.h"

namespace relvane::util::log {
namespace {

using namespace std::chrono_literals;

const DropKind kWidgets{+[](std::uint64_t n) { return fmt::format("Cannot queue widgets of {} sources", n); },
                        "widgets dropped"};

TEST(DropWarnings, PastTheFewLinesOfAnIntervalTheCountsGoIntoOneSum) {
  test::LogCapture log;
  auto warnings = std::make_shared<DropWarnings>(200ms, 3);
  std::vector<DropLog> sources(6, DropLog(10s, &kWidgets, warnings));
  const auto t0 = DropLog::Clock::now();
  // Each source's first drop: three lines of their own are left, then the
  // sum takes the rest.
  std::vector<std::uint64_t> lines;
  for (auto& s : sources) lines.push_back(s.Drop(t0));
  EXPECT_EQ(lines, (std::vector<std::uint64_t>{1, 1, 1, 0, 0, 0}));
  // A source's drops within its own interval wait for its next line; at its
  // end they are told, here in the sum, where it counts once as a source.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sources[5].Drop(t0 + 1ms), 0u);
  EXPECT_EQ(sources[5].Rest(t0 + 2ms), 0u);
  EXPECT_EQ(sources[0].Rest(t0 + 2ms), 0u) << "nothing untold";
  EXPECT_TRUE(log.WaitFor("Cannot queue widgets of 3 sources (7 widgets dropped since the last warning)", 5s))
      << log.Text();
  // The next interval has its lines again.
  EXPECT_EQ(sources[4].Drop(DropLog::Clock::now() + 20s), 1u);
}

TEST(DropWarnings, WithoutSharedWarningsASourceWritesItsOwnLines) {
  DropLog alone(10s);
  const auto t0 = DropLog::Clock::now();
  EXPECT_EQ(alone.Drop(t0), 1u);
  EXPECT_EQ(alone.Drop(t0 + 1s), 0u);
  EXPECT_EQ(alone.Drop(t0 + 2s), 0u);
  EXPECT_EQ(alone.Rest(t0 + 3s), 2u) << "its end tells the rest";
  EXPECT_EQ(alone.Drop(t0 + 4s), 0u) << "a line was written at its end: the interval starts there";
  EXPECT_EQ(alone.Drop(t0 + 14s), 2u);
}

}  // namespace
}  // namespace relvane::util::log
