#pragma once

#include <cstdint>

#include "proto/settings/settings.h"

namespace relvane::proto::command {

// The configured time-outs of a command, read at each call so that a
// changed setting holds from the next command on.
inline std::int64_t CmdTimeout() {
  return settings::GetTimeoutConfig().CmdTimeout;
}
inline std::int64_t LongCmdTimeout() {
  return settings::GetTimeoutConfig().LongCmdTimeout;
}

} // namespace relvane::proto::command
