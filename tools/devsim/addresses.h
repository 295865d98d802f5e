#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace relvane::tools::devsim {

// The loopback address of the index-th device of a load run that waits for
// the gateway to dial it (127.1.0.1, 127.1.0.2, ... 250 per third octet), so
// that thousands of them can share one port and the driver that registers
// them with the gateway knows where they are without being told.
inline std::string LoadListenAddress(std::uint32_t index) {
  return fmt::format("127.1.{}.{}", index / 250, 1 + index % 250);
}

}  // namespace relvane::tools::devsim
