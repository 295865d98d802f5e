// The receive loop's sorting of a link's replies to the requests that wait
// for them, with the limits every reply is held to: a run of fragments under
// one number, the fragments and bytes one exchange takes, a final packet
// repeated. Whatever the device sends, a waiter gets exactly the packets of
// its number in order and never more than the limits; a reply past them ends
// its exchange with an error at once; a packet nobody waits for goes nowhere.
//
// Input: a byte with the number of waiters (low 2 bits) and which of them
// stopped waiting before the first packet (next bits); each waiter's u16
// sequence number; then packets, each 36 header bytes, a u16 payload length
// and the payload.

#include <algorithm>
#include <map>
#include <vector>

#include "proto/handler/receive/receive.h"
#include "proto/handler/receive/reply_router.h"
#include "proto/socket/limits.h"
#include "proto/socket/queue/queue.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/link.h"

namespace {

using namespace relvane;
using proto::handler::receive::ReplyRouter;
using proto::packet::SimplePacket;
using proto::socket::queue::ReplyHandoff;

struct Waiter {
  std::shared_ptr<ReplyHandoff> handoff;
  bool stopped = false;
  std::vector<SimplePacket> offered;
  std::size_t bytes = 0;
};

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& limits = proto::socket::GetLinkLimits();
  limits.MaxPayloadSize = 4096;
  limits.MaxJoinedSize = 8192;
  limits.MaxReplyFragments = 6;
  util::conv::ByteReader in(util::conv::ByteSpan(data, size));
  auto head = in.U8();
  if (!head) return 0;

  const auto& link = fuzz::UnlinkedConn();
  std::map<std::uint16_t, Waiter> waiters;
  std::vector<std::uint16_t> seqs;
  for (int i = 0; i < (*head & 3); ++i) {
    auto seq = in.U16();
    if (!seq) return 0;
    seqs.push_back(*seq);
  }
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (waiters.contains(seqs[i])) continue;
    Waiter w;
    w.handoff = std::make_shared<ReplyHandoff>();
    w.handoff->seq = seqs[i];
    w.stopped = (*head >> (2 + i)) & 1;
    if (w.stopped) w.handoff->Close();
    FUZZ_CHECK(proto::socket::queue::Add(link, seqs[i], w.handoff), "a free key refused");
    waiters.emplace(seqs[i], std::move(w));
  }

  ReplyRouter router;
  auto& direct = proto::handler::receive::GetDirectPacketHandler();
  // The run of packets under one number the latest packets form, and the
  // number of the latest final packet.
  std::uint16_t runSeq = 0;
  std::size_t runLength = 0;
  std::optional<std::uint16_t> lastFinal;
  Waiter* failed = nullptr;
  for (;;) {
    auto next = fuzz::NextPacket(in);
    if (!next) break;
    auto& p = *next;
    if (direct.HandleDirect(link, p)) continue;

    const auto h = p.Header;
    const auto seq = h.SequenceNO;
    const bool more = h.HasMorePacket();
    const std::size_t inRun = (runLength > 0 && runSeq == seq) ? runLength + 1 : 1;
    runSeq = seq;
    runLength = more ? inRun : 0;
    auto it = waiters.find(seq);
    Waiter* w = it == waiters.end() ? nullptr : &it->second;

    const SimplePacket sent = p;
    auto r = router.Route(link, std::move(p));
    if (inRun > limits.MaxReplyFragments) {
      FUZZ_CHECK(r.outcome == ReplyRouter::Outcome::OverLimit, "an endless run of fragments let through");
    }
    switch (r.outcome) {
      case ReplyRouter::Outcome::Offered:
        FUZZ_CHECK(w && !w->stopped, "a packet handed to nobody");
        w->offered.push_back(sent);
        w->bytes += sent.DummyPayload.size();
        FUZZ_CHECK(w->offered.size() <= limits.MaxReplyFragments && w->bytes <= limits.MaxJoinedSize,
                   "an exchange took more than its limits");
        break;
      case ReplyRouter::Outcome::NotQueued:
        FUZZ_CHECK(!w || w->stopped, "a waiting request missed its packet");
        break;
      case ReplyRouter::Outcome::Duplicate:
        FUZZ_CHECK(!more && lastFinal == seq && w, "a packet taken for a repeat");
        break;
      case ReplyRouter::Outcome::OverLimit:
        FUZZ_CHECK(r.error.has_value(), "a reply refused without a reason");
        FUZZ_CHECK(r.handoff == (w ? w->handoff : nullptr), "another exchange ended");
        FUZZ_CHECK(inRun > limits.MaxReplyFragments ||
                       (w && (w->offered.size() + 1 > limits.MaxReplyFragments ||
                              w->bytes + sent.DummyPayload.size() > limits.MaxJoinedSize)),
                   "a reply within its limits refused");
        failed = w;
        break;
    }
    // The loop drops the link with the exchange past its limits.
    if (r.outcome == ReplyRouter::Outcome::OverLimit) {
      if (r.handoff) r.handoff->Fail(*r.error);
      break;
    }
    if (!more && w && r.outcome != ReplyRouter::Outcome::Duplicate) lastFinal = seq;
  }

  // Every waiter finds exactly its packets in order; the one whose reply
  // went past the limits finds the error and nothing else.
  const auto now = std::chrono::steady_clock::now();
  for (auto& [seq, w] : waiters) {
    if (w.stopped) {
      FUZZ_CHECK(!w.handoff->Take(now), "a packet for a request that stopped waiting");
    } else if (&w == failed) {
      FUZZ_CHECK(w.handoff->Failure().has_value(), "an exchange past its limits not failed");
      FUZZ_CHECK(!w.handoff->Take(now), "a failed exchange still handed a packet");
    } else {
      for (const auto& want : w.offered) {
        auto got = w.handoff->Take(now);
        FUZZ_CHECK(got && got->Header == want.Header && got->DummyPayload == want.DummyPayload,
                   "not the packets the device sent, in order");
      }
      FUZZ_CHECK(!w.handoff->Take(now), "a packet the device did not send");
    }
    w.handoff->Close();
    proto::socket::queue::Delete(link, seq);
  }
  return 0;
}
