#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace relvane::tools::devsim {

// Spreads an event rate over the devices, tick by tick: each tick's whole
// events go evenly to the devices, the remainder starting at a device further
// on each tick. A device that is not up (no finished handshake) takes none,
// and its share is neither offered elsewhere nor kept for later: kept, it
// went to the devices already up, so that while the others were still
// connecting each of them pushed many times its share and flooded the
// gateway in the middle of the admissions.
class EventPacer {
 public:
  explicit EventPacer(double rate) : rate_(rate) {}

  // Adds `dt` seconds' worth of events and offers each of the `devices` its
  // share through offer(index, n), which says whether the device took them.
  // Returns the events taken.
  template <typename Offer>
  std::uint64_t Tick(double dt, std::size_t devices, Offer&& offer) {
    if (rate_ <= 0 || devices == 0) return 0;
    // At most a second's worth after a stall, never a flood.
    budget_ = std::min(budget_ + rate_ * dt, std::max(1.0, rate_));
    const auto total = static_cast<std::uint64_t>(budget_);
    if (total == 0) return 0;
    const std::uint64_t each = total / devices;
    const std::uint64_t extra = total % devices;
    std::uint64_t taken = 0;
    for (std::size_t k = 0; k < devices; ++k) {
      const std::size_t i = (cursor_ + k) % devices;
      const std::uint64_t n = each + (k < extra ? 1 : 0);
      if (n != 0 && offer(i, n)) taken += n;
    }
    cursor_ = (cursor_ + static_cast<std::size_t>(extra)) % devices;
    budget_ -= static_cast<double>(total);
    return taken;
  }

 private:
  const double rate_;
  double budget_ = 0;
  std::size_t cursor_ = 0;
};

}  // namespace relvane::tools::devsim
