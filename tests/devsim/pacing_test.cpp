#include "tools/devsim/pacing.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace relvane::tools::devsim {
namespace {

// One simulated second in ticks of 20 ms: what each device took.
std::vector<std::uint64_t> RunSecond(EventPacer& pacer, const std::vector<bool>& up, std::uint64_t* taken) {
  std::vector<std::uint64_t> got(up.size(), 0);
  for (int t = 0; t < 50; ++t) {
    *taken += pacer.Tick(0.02, up.size(), [&](std::size_t i, std::uint64_t n) {
      if (!up[i]) return false;
      got[i] += n;
      return true;
    });
  }
  return got;
}

// While most devices are still connecting, the ones already up push their
// own share, not the share of the others: the gateway sees the rate grow
// with the devices admitted, never a multiple of it.
TEST(EventPacer, DevicesNotUpGiveTheirShareToNobody) {
  EventPacer pacer(300000);
  std::vector<bool> up(1000, false);
  for (std::size_t i = 0; i < 10; ++i) up[i * 100] = true;
  std::uint64_t taken = 0;
  for (int s = 0; s < 3; ++s) {
    taken = 0;
    auto got = RunSecond(pacer, up, &taken);
    for (std::size_t i = 0; i < up.size(); ++i) {
      if (up[i]) {
        EXPECT_NEAR(static_cast<double>(got[i]), 300.0, 2.0) << "device " << i << " second " << s;
      } else {
        EXPECT_EQ(got[i], 0u);
      }
    }
    EXPECT_NEAR(static_cast<double>(taken), 3000.0, 20.0);
  }
  // Once every device is up the whole rate goes out, spread evenly, with no
  // burst of what the connecting devices missed.
  up.assign(up.size(), true);
  taken = 0;
  auto got = RunSecond(pacer, up, &taken);
  EXPECT_NEAR(static_cast<double>(taken), 300000.0, 1000.0);
  for (auto n : got) EXPECT_NEAR(static_cast<double>(n), 300.0, 2.0);
}

// Below one event per device and tick the fractions add up: the rate is kept
// over time, spread over every device in turn.
TEST(EventPacer, LowRatesKeepTheirFractions) {
  EventPacer pacer(1000);
  std::vector<bool> up(7000, true);
  std::uint64_t taken = 0;
  std::vector<std::uint64_t> total(up.size(), 0);
  for (int s = 0; s < 7; ++s) {
    auto got = RunSecond(pacer, up, &taken);
    for (std::size_t i = 0; i < up.size(); ++i) total[i] += got[i];
  }
  EXPECT_NEAR(static_cast<double>(taken), 7000.0, 2.0);
  for (auto n : total) EXPECT_LE(n, 2u);
}

}  // namespace
}  // namespace relvane::tools::devsim
