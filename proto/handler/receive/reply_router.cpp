#include "proto/handler/receive/reply_router.h"

#include <utility>

#include <fmt/format.h>

#include "proto/socket/limits.h"
#include "util/log/log.h"

namespace relvane::proto::handler::receive {

ReplyRouter::Routed ReplyRouter::Route(const socket::connection::ConnPtr& conn, proto::packet::SimplePacket p) {
  const auto seq = p.Header.SequenceNO;
  // A reply must not grow without end, whether or not anyone still waits
  // for it: the packets of one reply come under one number, every one but
  // the last with the more-fragments flag, and each counts (an empty one
  // too: it still costs a header, a hand-over, and restarts the waiter's
  // time-out).
  const auto& limits = socket::GetLinkLimits();
  const std::size_t inRun = (runLength_ > 0 && runSeq_ == seq) ? runLength_ + 1 : 1;
  runSeq_ = seq;
  runLength_ = p.Header.HasMorePacket() ? inRun : 0;
  if (inRun > limits.MaxReplyFragments) {
    return {Outcome::OverLimit, socket::queue::Find(conn, seq),
            util::err::Errorf("Reply of {} fragments exceeds the limit of {} fragments", inRun,
                              limits.MaxReplyFragments)};
  }
  // No waiter is normal: mostly a reply that came after its call ended, and
  // the loop tells that apart from a stray number, so the look-up says nothing.
  auto h = socket::queue::Find(conn, seq);
  if (!h) return {Outcome::NotQueued};
  if (!p.Header.HasMorePacket()) {
    if (lastFinal_ && *lastFinal_ == seq) {
      conn->Log().WithField("hdr", p.Header).Warn(fmt::format("Duplicate Seq NO: {} {}", *lastFinal_, seq));
      return {Outcome::Duplicate};
    }
    lastFinal_ = seq;
  }
  auto& handoff = *h;
  if (handoff.Closed()) return {Outcome::NotQueued};
  // Per exchange as well, for replies whose packets come interleaved with
  // another's.
  handoff.delivered += p.DummyPayload.size();
  ++handoff.fragments;
  if (handoff.fragments > limits.MaxReplyFragments) {
    return {Outcome::OverLimit, h,
            util::err::Errorf("Reply of {} fragments exceeds the limit of {} fragments", handoff.fragments,
                              limits.MaxReplyFragments)};
  }
  if (handoff.delivered > limits.MaxJoinedSize) {
    return {Outcome::OverLimit, h,
            util::err::Errorf("Reply of {} bytes exceeds the limit of {} bytes", handoff.delivered,
                              limits.MaxJoinedSize)};
  }
  if (!handoff.Offer(std::move(p))) return {Outcome::NotQueued};
  return {Outcome::Offered};
}

}  // namespace relvane::proto::handler::receive
