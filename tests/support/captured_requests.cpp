/*
 * Stands in for the packet transport in tests: a request queued through QueueAsyncPacket is stored
 * instead of sent, and the caller gets an error at once. Take hands the stored packets to the
 * test. The other sends and receives fail with the same error and touch no shared state, so just
 * those two methods need the mutex.
 */
#include "tests/support/captured_requests.h"

#include <utility>

namespace relvane::test {

namespace {

// The one error behind each failure here, so its text also appears on paths that keep nothing.
util::err::Error NotSent() { return util::err::Error("kept by the test, not sent"); }

}  // namespace

// Empties the store as it returns it, in queueing order: after two queued packets the first call
// yields both, and a second call yields none.
std::vector<proto::packet::SimplePacket> CapturedRequests::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(kept_, {});
}

util::err::Result<CapturedRequests::Handoff> CapturedRequests::QueueAsyncPacket(const ConnPtr&,
                                                                                const SimplePacket& p,
                                                                                util::thread::CallTurnPtr) {
  std::lock_guard lock(mu_);
  // Stored before the failure is returned, so the packet is there for Take although the caller
  // sees an error.
  kept_.push_back(p);
  return util::err::Fail(NotSent());
}

util::err::Result<proto::packet::SimplePacket> CapturedRequests::ReceiveAsyncPacket(const ConnPtr&, const Handoff&,
                                                                                   std::int64_t) {
  return util::err::Fail(NotSent());
}
util::err::Result<CapturedRequests::DataReply> CapturedRequests::ReceiveAsyncPacketMulti(const ConnPtr&,
                                                                                        const Handoff&,
                                                                                        std::int64_t) {
  return util::err::Fail(NotSent());
}
util::err::Result<proto::packet::SimplePacket> CapturedRequests::ReceiveSyncPacket(const ConnPtr&, std::int64_t) {
  return util::err::Fail(NotSent());
}
void CapturedRequests::QueueReceiveSyncPacket(const ConnPtr&, std::int64_t,
                                              std::function<void(util::err::Result<SimplePacket>)> done) {
  // Runs done on the calling thread before returning, so a caller must not hold a lock that done
  // also takes.
  done(util::err::Fail(NotSent()));
}
util::err::Result<CapturedRequests::Handoff> CapturedRequests::SendAsyncPacket(const ConnPtr&, const SimplePacket&) {
  return util::err::Fail(NotSent());
}
util::err::Status CapturedRequests::SendRespPacket(const ConnPtr&, const SimplePacket&) {
  return util::err::Fail(NotSent());
}
util::err::Status CapturedRequests::SendSyncPacket(const ConnPtr&, const SimplePacket&) {
  return util::err::Fail(NotSent());
}
util::err::Status CapturedRequests::QueueSyncPacket(const ConnPtr&, const SimplePacket&,
                                                    std::function<void(util::err::Status)>) {
  // The callback is never run; the returned status is the sole report of the failure.
  return util::err::Fail(NotSent());
}
util::err::Result<proto::packet::SimplePacket> CapturedRequests::ReceiveAsyncPacketUntil(
    const ConnPtr&, const Handoff&, std::chrono::steady_clock::time_point, std::int64_t) {
  return util::err::Fail(NotSent());
}
util::err::Result<CapturedRequests::DataReply> CapturedRequests::ReceiveAsyncPacketMultiUntil(
    const ConnPtr&, const Handoff&, std::chrono::steady_clock::time_point, std::int64_t) {
  return util::err::Fail(NotSent());
}

}  // namespace relvane::test
