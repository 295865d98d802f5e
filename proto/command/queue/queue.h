#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "proto/socket/connection/conn.h"
#include "proto/packet/packet.h"
#include "util/err/error.h"

// The command queue: the process-wide table of requests that wait for their
// replies, keyed by (connection, sequence number). An entry exists from just
// before the request's first byte is queued until its waiter stops waiting.
namespace relvane::proto::command::queue {

using socket::connection::ConnPtr;

// The reply hand-off between a connection's receive loop (on an I/O thread)
// and the one request that waits on it (on the caller's thread). The loop
// never waits: a packet offered while the waiter still waits is kept for it;
// once the waiter has stopped, offers fail and the loop drops the packet.
class ReplyHandoff {
 public:
  using Clock = std::chrono::steady_clock;

  // Loop side. False when the waiter has stopped waiting.
  bool Offer(::relvane::proto::packet::SimplePacket packet);
  // Waiter side: the next packet, or none once the deadline has passed.
  std::optional<::relvane::proto::packet::SimplePacket> Take(Clock::time_point deadline);
  // The waiter stops waiting; packets not taken are dropped.
  void Close();
  bool Closed() const;

  // The end of the request's send: its result and when it happened.
  void SetSent(util::err::Status st);
  // Waits for the end of the send (bounded by the write deadline).
  util::err::Status WaitSent();
  Clock::time_point SentAt() const;

  // The request's sequence number, set when it is numbered.
  std::uint16_t seq = 0;
  // Loop-side count of payload bytes handed over, for the joined-reply limit.
  std::size_t delivered = 0;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<::relvane::proto::packet::SimplePacket> packets_;
  bool closed_ = false;
  bool sent_ = false;
  util::err::Status sendStatus_;
  Clock::time_point sentAt_{};
};
using ReplyHandoffPtr = std::shared_ptr<ReplyHandoff>;

// Registers the waiter. "Duplicate cmd" when the key is taken (the first
// entry stays).
util::err::Status Add(const ConnPtr& conn, std::uint16_t seqNO, ReplyHandoffPtr handoff);
// The waiter of the key. "No such command" (logged) when none waits.
util::err::Result<ReplyHandoffPtr> Get(const ConnPtr& conn, std::uint16_t seqNO);
// Removes the key; an absent key is no error.
void Delete(const ConnPtr& conn, std::uint16_t seqNO);
// The number of waiting requests (for tests and diagnostics).
std::size_t Size();

}  // namespace relvane::proto::command::queue
