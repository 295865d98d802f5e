#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace relvane::proto::socket {

// Bounds of the device link that the configuration file does not carry. They
// are process-wide and read at each use; tests lower them to keep runs short.
struct LinkLimits {
  // The largest payload accepted in one packet; a header that announces more
  // drops the link.
  std::size_t MaxPayloadSize = 16u << 20;
  // The largest joined payload of a multi-packet reply; a reply that grows
  // beyond it drops the link.
  std::size_t MaxJoinedSize = 256u << 20;
  // Every socket write must finish within max(cmd time-out, this floor).
  std::chrono::milliseconds WriteDeadlineFloor{5000};
  // The TLS handshake and the link handshake read wait at least this long,
  // also when the configured cmd time-out is 0 (no limit) or tiny.
  std::chrono::milliseconds HandshakeFloor{1000};
  // Unsolicited packets (events, server-matching requests) waiting for a
  // worker; above this they are dropped with a warning.
  std::size_t UnsolicitedQueue = 4096;
};

LinkLimits& GetLinkLimits();

// The handshake time-out: the configured cmd time-out, but never without
// limit and never below the floor.
std::chrono::milliseconds HandshakeTimeout();

// The deadline of one socket write.
std::chrono::milliseconds WriteDeadline();

}  // namespace relvane::proto::socket
