#include "proto/socket/connection/reader.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "proto/packet/header.h"
#include "proto/socket/limits.h"

namespace relvane::proto::socket::connection {

namespace {

using util::err::Error;
using util::err::Fail;
using util::err::Result;

constexpr std::size_t kInitialReadBuffer = 256;
constexpr std::size_t kMaxReadBuffer = 64 * 1024;

}  // namespace

std::span<std::uint8_t> StreamReader::ReadSpace() {
  if (hdrReady_ && payloadFilled_ < payload_.size()) {
    intoPayload_ = true;
    return {payload_.data() + payloadFilled_, payload_.size() - payloadFilled_};
  }
  intoPayload_ = false;
  // Move the unread bytes to the front, then size the buffer: it starts
  // small and doubles while reads keep filling it.
  if (rbeg_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, rend_ - rbeg_);
    rend_ -= rbeg_;
    rbeg_ = 0;
  }
  if (rbuf_.empty()) {
    rbuf_.resize(kInitialReadBuffer);
  } else if (readFilled_ && rbuf_.size() < kMaxReadBuffer) {
    rbuf_.resize(rbuf_.size() * 2);
  } else if (!readFilled_ && rend_ == 0 && rbuf_.size() > kInitialReadBuffer) {
    util::conv::Bytes(kInitialReadBuffer).swap(rbuf_);
  }
  return {rbuf_.data() + rend_, rbuf_.size() - rend_};
}

void StreamReader::Commit(std::size_t n) {
  if (n == 0) return;
  if (intoPayload_) {
    payloadFilled_ += n;
    if (util::log::Enabled(util::log::Level::Trace)) log_().Trace(fmt::format("Read Payload {} bytes", n));
  } else {
    readFilled_ = (rend_ + n == rbuf_.size());
    rend_ += n;
    if (util::log::Enabled(util::log::Level::Trace)) log_().Trace(fmt::format("Read {} bytes", n));
  }
}

StreamReader::Stage StreamReader::GetStage() const {
  if (hdrReady_) return Stage::Payload;
  if (startFound_) return Stage::Header;
  return Stage::StartCode;
}

Result<std::optional<packet::SimplePacket>> StreamReader::Next() {
  if (!hdrReady_) {
    if (!startFound_) {
      std::size_t avail = rend_ - rbeg_;
      if (avail < packet::kStartCode.size()) return std::nullopt;
      auto* b = rbuf_.data() + rbeg_;
      auto* e = rbuf_.data() + rend_;
      auto* p = std::search(b, e, packet::kStartCode.begin(), packet::kStartCode.end());
      if (p == e) {
        // Junk: keep only what could be the beginning of a start code.
        rbeg_ = rend_ - (packet::kStartCode.size() - 1);
        return std::nullopt;
      }
      rbeg_ += static_cast<std::size_t>(p - b);
      startFound_ = true;
    }
    if (rend_ - rbeg_ < packet::kHeaderSize) return std::nullopt;
    hdr_ = packet::PacketHeader::Get(rbuf_.data() + rbeg_);
    rbeg_ += packet::kHeaderSize;
    auto cipher = cipher_();
    if (hdr_.IsEncrypted() && cipher) (void)hdr_.DecryptTail(*cipher);
    if (util::log::Enabled(util::log::Level::Trace)) log_().WithField("hdr", hdr_).Trace("Receive header");
    const std::uint64_t aligned = hdr_.AlignedPaylodaSize();
    const std::uint64_t limit = GetLinkLimits().MaxPayloadSize;
    if (aligned > limit) {
      Error e = util::err::Wrap("Cannot receive payload",
                                util::err::Errorf("Payload of {} bytes exceeds the limit of {} bytes", aligned, limit));
      log_().WithField("hdr", hdr_).Error(e.Text());
      startFound_ = false;
      return Fail(e);
    }
    hdrReady_ = true;
    // Not zero-filled: every byte is written by the copy, the read or the
    // decryption below before anyone sees the packet.
    payload_ = packet::PayloadBuffer(static_cast<std::size_t>(aligned));
    payloadFilled_ = 0;
    if (aligned > 0 && util::log::Enabled(util::log::Level::Trace)) {
      log_().WithField("hdrPos", packet::kHeaderSize).Trace(fmt::format("Payload {} bytes", hdr_.PayloadSize));
    }
  }
  const bool encrypted = hdr_.IsEncrypted() && hdr_.PayloadSize != 0;
  bool decrypted = false;
  if (payloadFilled_ < payload_.size()) {
    std::size_t take = std::min(payload_.size() - payloadFilled_, rend_ - rbeg_);
    if (take == payload_.size() && encrypted) {
      // The whole payload is in the read buffer: decrypt it straight into
      // its own buffer, one pass over the bytes instead of a copy and a
      // decryption in place.
      if (auto cipher = cipher_()) {
        util::conv::ByteSpan src(rbuf_.data() + rbeg_, take);
        // A failed decryption leaves the bytes as they came, as one in
        // place would.
        if (!cipher->Decrypt(payload_.Span(), src)) std::memcpy(payload_.data(), src.data(), take);
        decrypted = true;
      }
    }
    if (take > 0) {
      if (!decrypted) std::memcpy(payload_.data() + payloadFilled_, rbuf_.data() + rbeg_, take);
      payloadFilled_ += take;
      rbeg_ += take;
    }
    if (payloadFilled_ < payload_.size()) return std::nullopt;
  }
  packet::SimplePacket p;
  p.Header = hdr_;
  if (!payload_.empty()) p.DummyPayload = packet::Payload(std::move(payload_));
  payload_ = {};
  payloadFilled_ = 0;
  hdrReady_ = false;
  startFound_ = false;
  if (encrypted && !decrypted) {
    if (auto cipher = cipher_()) p.DecryptPayload(*cipher);
  }
  return std::optional<packet::SimplePacket>(std::move(p));
}

}  // namespace relvane::proto::socket::connection
