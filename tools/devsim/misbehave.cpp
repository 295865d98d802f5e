// Deliberate protocol abuse a device can be told to commit.

#include <algorithm>
#include <span>

#include "tools/devsim/session.h"

namespace relvane::tools::devsim::detail {

// Both kinds of abuse can run together; the lying header is then sent first.
void Session::StartMisbehaving() {
  const auto& m = dev_->opts.misbehave;
  if (m.lyingPayloadSize) SendRawBytes(LyingHeader(MakeHeader(dev_->opts.id, cmd::kNotifyEvent, dev_->ownSeq++)));
  if (m.floodKeepAlives != 0) {
    // Shared, because the producer must keep the count from one call to the next.
    auto left = std::make_shared<std::int64_t>(m.floodKeepAlives);
    // A producer appends one batch to the output and returns whether it has more to send.
    producers_.push_back([self = shared_from_this(), left](Bytes& out) {
      Header h = MakeHeader(self->dev_->opts.id, cmd::kKeepAlive, 0);
      h.Param1 = UnixNow();
      // Encoded once per batch; each copy then gets only its own sequence number.
      const Bytes one = EncodePacket(h, {}, self->OutCipher());
      std::int64_t n = *left < 0 ? kFloodBatch : std::min(*left, kFloodBatch);
      for (std::int64_t i = 0; i < n; ++i) {
        std::size_t at = out.size();
        out.insert(out.end(), one.begin(), one.end());
        proto::packet::SetSequenceNO(std::span(out).subspan(at).first<kHeaderSize>(), self->dev_->ownSeq++);
      }
      self->dev_->nKeepAlivesSent += static_cast<std::uint64_t>(n);
      // A negative count is never reduced, so the flood has no end.
      if (*left > 0) *left -= n;
      return *left != 0;
    });
    WriteNext();
  }
}

Bytes Session::LyingHeader(Header h) {
  h.Flag |= kFlagEncrypted;
  // The header announces a payload that is not sent with it.
  h.PayloadSize = *dev_->opts.misbehave.lyingPayloadSize;
  ++dev_->nJunk;
  return EncodeHeaderOnly(h, OutCipher());
}

void Session::QueueEmptyFragments(const Header& reply, OutItem item) {
  Header h = reply;
  // Each fragment promises another and carries no data, so the reply never gets nearer to its end.
  h.Flag = static_cast<std::uint8_t>(reply.Flag | kFlagMore);
  h.Code = kCodeSuccess;
  h.Param1 = h.Param2 = 0;
  auto one = std::make_shared<const Bytes>(EncodePacket(h, {}, OutCipher()));
  auto left = std::make_shared<std::int64_t>(dev_->opts.misbehave.emptyFragments);
  auto last = std::make_shared<OutItem>(std::move(item));
  producers_.push_back([self = shared_from_this(), one, left, last](Bytes& out) {
    std::int64_t n = *left < 0 ? kFloodBatch : std::min(*left, kFloodBatch);
    out.reserve(static_cast<std::size_t>(n) * one->size());
    for (std::int64_t i = 0; i < n; ++i) out.insert(out.end(), one->begin(), one->end());
    self->dev_->nJunk += static_cast<std::uint64_t>(n);
    if (*left > 0) *left -= n;
    if (*left != 0) return true;
    // The real reply follows the last fragment; with a negative count this point is never reached.
    for (const auto& part : last->parts) out.insert(out.end(), part.begin(), part.end());
    return false;
  });
  WriteNext();
}

}  // namespace relvane::tools::devsim::detail
