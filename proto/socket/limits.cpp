/*
 * Raises the configured command time-out to a floor from one shared, mutable LinkLimits: with the
 * default floors, 3000 ms stays 3000 ms for a handshake but becomes 5000 ms for a write.
 */
#include "proto/socket/limits.h"

#include <algorithm>

#include "proto/settings/settings.h"

namespace relvane::proto::socket {

LinkLimits& GetLinkLimits() {
  static LinkLimits limits;
  return limits;
}

std::chrono::milliseconds HandshakeTimeout() {
  auto cmd = std::chrono::milliseconds(settings::GetTimeoutConfig().CmdTimeout);
  return std::max(cmd, GetLinkLimits().HandshakeFloor);
}

std::chrono::milliseconds WriteDeadline() {
  auto cmd = std::chrono::milliseconds(settings::GetTimeoutConfig().CmdTimeout);
  return std::max(cmd, GetLinkLimits().WriteDeadlineFloor);
}

}  // namespace relvane::proto::socket
