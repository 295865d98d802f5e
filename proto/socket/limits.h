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
  // beyond it ends its exchange with an error and drops the link.
  std::size_t MaxJoinedSize = 256u << 20;
  // The most packets one reply may have. A reply numbers its fragments in 16
  // bits (Index, TotalNo), so no honest reply has more; every fragment counts,
  // empty ones included, since each still costs a header and a hand-over.
  // Past it the exchange ends with an error and the link is dropped.
  std::size_t MaxReplyFragments = 65536;
  // The most bytes of responses to a device's own packets (keep-alive
  // responses, server-matching answers) that may wait in one link's write
  // queue; each response counts its wire bytes plus kQueuedUnitOverhead. A
  // device provokes these at will, so one that sends requests and does not
  // read would otherwise grow the queue without end: past this bound the
  // link is closed with a logged error. Requests the gateway sends on its own
  // account are not held to it: each is waited for by its caller, so their
  // number per link is bounded by the callers, and one may be as large as a
  // firmware image.
  std::size_t MaxQueuedResponseBytes = 1u << 20;
  // The packets a device sends on its own account (keep-alive and
  // server-matching requests, event and other notifications, and anything
  // else that answers none of the gateway's own requests) are read at most
  // at this rate per link, with this many at once on top: a token bucket.
  // Each such packet costs an I/O thread its read, decryption and handling
  // (an answer too, for a request), and a device may send them at will; one
  // that sends them back to back would otherwise keep an I/O thread to
  // itself. Once the bucket is spent the link is not read until it refills
  // (TCP holds the device back meanwhile). Both lie far above any honest
  // device: it sends a keep-alive every 32 s and real-time events as they
  // happen (the event load run pushes at most 300 a second per device, in
  // bursts of a few hundred). Replies to the gateway's requests (log and
  // user reads of any size) are not counted.
  double OwnPacketRate = 10000;
  double OwnPacketBurst = 50000;
  // Every socket write must finish within max(cmd time-out, this floor).
  std::chrono::milliseconds WriteDeadlineFloor{5000};
  // The TLS handshake and the link handshake read wait at least this long,
  // also when the configured cmd time-out is 0 (no limit) or tiny.
  std::chrono::milliseconds HandshakeFloor{1000};
  // Unsolicited packets (events, server-matching requests) waiting for a
  // worker; above this they are dropped with a warning.
  std::size_t UnsolicitedQueue = 4096;
};

// What one queued unit costs beyond its wire bytes (its bookkeeping and the
// completion it carries), as counted against MaxQueuedResponseBytes.
inline constexpr std::size_t kQueuedUnitOverhead = 256;

LinkLimits& GetLinkLimits();

// The handshake time-out: the configured cmd time-out, but never without
// limit and never below the floor.
std::chrono::milliseconds HandshakeTimeout();

// The deadline of one socket write.
std::chrono::milliseconds WriteDeadline();

}  // namespace relvane::proto::socket
