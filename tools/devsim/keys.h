#pragma once

#include <array>
#include <cstdint>

namespace relvane::tools::devsim {

// The default PIN hash key a factory-fresh device holds: the gateway's own
// default, from the shared key settings.
std::array<std::uint8_t, 32> DefaultPINHashKey();

}  // namespace relvane::tools::devsim
