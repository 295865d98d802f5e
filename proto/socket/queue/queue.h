#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "proto/socket/connection/conn.h"
#include "proto/packet/packet.h"
#include "util/err/error.h"

// The command queue: the process-wide table of requests that wait for their
// replies, keyed by (connection, sequence number). An entry exists from just
// before the request's first byte is queued until its waiter stops waiting.
namespace relvane::proto::socket::queue {

using socket::connection::ConnPtr;

// Counts the exchanges of a fan-out that have their answer (the first reply
// packet, or a send that failed), so the caller sleeps once for all of them
// instead of once per device.
class Completion {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Completion(std::size_t expected) : left_(expected) {}
  // onArrive runs at every arrival, on the arriving thread; it must not
  // block (it hands the news on).
  Completion(std::size_t expected, std::function<void()> onArrive)
      : left_(expected), onArrive_(std::move(onArrive)) {}
  // One more exchange has its answer.
  void Arrive();
  // Waits until every expected exchange has arrived, the deadline passes or
  // Interrupt is called; true when all arrived.
  bool WaitUntil(Clock::time_point deadline);
  // From any thread: the current (or next) WaitUntil returns at once, once.
  void Interrupt();

 private:
  std::atomic<std::size_t> left_;
  bool interrupted_ = false;
  std::function<void()> onArrive_;
  std::mutex mu_;
  std::condition_variable cv_;
};
using CompletionPtr = std::shared_ptr<Completion>;

// The reply hand-off between a connection's receive loop (on an I/O thread)
// and the one request that waits on it (on the caller's thread). The loop
// never waits: a packet offered while the waiter still waits is kept for it;
// once the waiter has stopped, offers fail and the loop drops the packet.
class ReplyHandoff {
 public:
  using Clock = std::chrono::steady_clock;

  // Loop side. False when the waiter has stopped waiting.
  bool Offer(::relvane::proto::packet::SimplePacket packet);
  // Loop side: ends the exchange with an error (a reply past its limits).
  // Packets not taken are dropped, later offers fail, and the waiter stops
  // at once; Failure then tells why.
  void Fail(util::err::Error e);
  // Loop side: the link ended. Packets already offered are still taken in
  // order (a whole reply that came before the end is answered); once they
  // are gone the waiter stops at once, and Failure tells why. Later offers
  // fail.
  void LinkEnded(util::err::Error e);
  std::optional<util::err::Error> Failure() const;
  // Waiter side: the next packet, or none once the deadline has passed.
  std::optional<::relvane::proto::packet::SimplePacket> Take(Clock::time_point deadline);
  // The next packet if one is there, without waiting (and without the lock
  // while none is).
  std::optional<::relvane::proto::packet::SimplePacket> TryTake();
  // The same, but while nothing is there it first watches for a packet for
  // up to `spin` before it sleeps. For a waiter that expects the next packet
  // within microseconds (the fragments of a long reply): being put to sleep
  // and woken again for every fragment costs more than the fragment itself.
  std::optional<::relvane::proto::packet::SimplePacket> Take(Clock::time_point deadline,
                                                             std::chrono::microseconds spin);
  // From any thread: the waiter's current (or next) Take or WaitSentUntil
  // returns at once, once, so that it looks again at the call it waits for.
  void Interrupt();
  // The waiter stops waiting; packets not taken are dropped.
  void Close();
  bool Closed() const;

  // The end of the request's send: its result and when it happened.
  void SetSent(util::err::Status st);
  // Waits for the end of the send (bounded by the write deadline).
  util::err::Status WaitSent();
  // The same, until the deadline or an interrupt: nothing when the send
  // still goes on.
  std::optional<util::err::Status> WaitSentUntil(Clock::time_point deadline);
  Clock::time_point SentAt() const;
  // When the send ended, or nothing while it goes on.
  std::optional<Clock::time_point> SentAtIfDone() const;

  // Reports the first answer (a packet, a failed send, or the end of the
  // wait) to c, once; at once when there already is one.
  void ReportTo(CompletionPtr c);

  // The request's sequence number, set when it is numbered.
  std::uint16_t seq = 0;
  // The device the request went to, for the waiter's own errors.
  std::uint32_t deviceID = 0;
  // Loop-side counts of what was handed over, for the reply's limits:
  // payload bytes held and packets.
  std::size_t delivered = 0;
  std::size_t fragments = 0;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Packets not yet taken, oldest first. Almost every exchange gets a single
  // reply, so the first one needs no queue of its own.
  std::optional<::relvane::proto::packet::SimplePacket> first_;
  std::unique_ptr<std::deque<::relvane::proto::packet::SimplePacket>> more_;
  // Whether a packet waits to be taken, readable without the lock.
  std::atomic<bool> ready_{false};
  CompletionPtr completion_;
  bool closed_ = false;
  bool interrupted_ = false;
  // The link ended: no packet will come beyond those held.
  bool ended_ = false;
  std::optional<util::err::Error> failure_;
  bool sent_ = false;
  util::err::Status sendStatus_;
  Clock::time_point sentAt_{};

  bool HasPacketLocked() const { return first_.has_value() || (more_ && !more_->empty()); }
  std::optional<::relvane::proto::packet::SimplePacket> TakeLocked();
  void CloseWith(std::optional<util::err::Error> failure);
  // Under mu_: the completion to tell, once there is an answer.
  CompletionPtr TakeCompletionLocked() { return std::move(completion_); }
};
using ReplyHandoffPtr = std::shared_ptr<ReplyHandoff>;

// Registers the waiter. "Duplicate cmd" when the key is taken (the first
// entry stays).
util::err::Status Add(const ConnPtr& conn, std::uint16_t seqNO, ReplyHandoffPtr handoff);
// The waiter of the key. "No such command" (logged) when none waits.
util::err::Result<ReplyHandoffPtr> Get(const ConnPtr& conn, std::uint16_t seqNO);
// The waiter of the key, or null; logs nothing.
ReplyHandoffPtr Find(const ConnPtr& conn, std::uint16_t seqNO);
// Removes the key; an absent key is no error.
void Delete(const ConnPtr& conn, std::uint16_t seqNO);
// Ends every wait of the link with `e` (see ReplyHandoff::LinkEnded): the
// link is closed and no reply will come. The waiters' entries stay until
// each waiter removes its own.
void EndLink(const ConnPtr& conn, const util::err::Error& e);
// The number of waiting requests (for tests and diagnostics).
std::size_t Size();

}  // namespace relvane::proto::socket::queue
