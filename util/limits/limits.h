#pragma once

// What one request may ask of the gateway, the same over the RPCs and over
// a master's commands.

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace relvane::util::limits {

// The device ids one request may list. A list costs the gateway several
// hundred bytes per id (its copies, one device error per id that fails, and
// over a master the reply that repeats them), against a few bytes each on
// the wire: longer lists are refused before anything is built for them.
inline constexpr int kMaxDeviceIDs = 65536;

// The refusal (InvalidArgument) of a list of `n` ids.
inline std::string TooManyDeviceIDs(std::int64_t n) {
  return fmt::format("Too many device IDs: {} > {}", n, kMaxDeviceIDs);
}

}  // namespace relvane::util::limits
