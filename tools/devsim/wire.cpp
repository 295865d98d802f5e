/*
 * Turns packets into wire bytes and wire bytes back into packets, for both ends of a simulated
 * link. Outbound, EncodeFragments cuts a payload to the peer's limit and hands each piece to
 * EncodePacket, which pads and encrypts it. Inbound, bytes enter a FrameReader through Feed, or
 * through Prepare and Commit; Next then yields one packet per call, and Reassembler::Add joins
 * fragments by sequence number. The reader keeps state between calls, so Next is called repeatedly
 * until it returns none.
 */
#include "tools/devsim/wire.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tools/devsim/cipher_impl.h"

namespace relvane::tools::devsim {

namespace {

// Rounds up to the cipher's block size: 0 stays 0, 1 and 16 give 16, 17 gives 32.
std::size_t Align16(std::size_t n) { return (n + 15) & ~static_cast<std::size_t>(15); }

}  // namespace

HandshakeRecord DecodeHandshake(ByteSpan payload) {
  auto r = util::record::Decode<HandshakeRecord>(payload);
  return r ? *r : HandshakeRecord{};
}

Header MakeHeader(std::uint32_t deviceID, cmd::Command command, std::uint16_t seq) {
  Header h;
  h.DeviceID = deviceID;
  h.SequenceNO = seq;
  h.TotalNo = 1;
  h.Command = command;
  return h;
}

std::shared_ptr<const Cipher> MakeCipher(ByteSpan sessionKey) { return detail::MakeSessionCipher(sessionKey); }

Bytes EncodePacket(Header header, ByteSpan payload, const Cipher* cipher) {
  Bytes out;
  // The size before padding goes into the header, since FrameReader::Next uses it to cut the
  // padding off again.
  header.PayloadSize = static_cast<std::uint32_t>(payload.size());
  if (cipher != nullptr) header.Flag |= kFlagEncrypted;
  const std::size_t wire = cipher != nullptr ? Align16(payload.size()) : payload.size();
  // resize zero-fills, so the bytes between the payload's end and the aligned length are the zero
  // padding.
  out.resize(kHeaderSize + wire);
  auto hb = header.Encode();
  // Only the last 16 of the 36 header bytes are encrypted; the encrypted flag has to stay
  // readable, because Next tests it before it decrypts.
  if (cipher != nullptr) cipher->EncryptInPlace(std::span<std::uint8_t>(hb.data() + 20, 16));
  std::memcpy(out.data(), hb.data(), kHeaderSize);
  if (!payload.empty()) {
    std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
    if (cipher != nullptr) cipher->EncryptInPlace(std::span<std::uint8_t>(out.data() + kHeaderSize, wire));
  }
  return out;
}

Bytes EncodeHeaderOnly(Header header, const Cipher* cipher) {
  if (cipher != nullptr) header.Flag |= kFlagEncrypted;
  auto hb = header.Encode();
  if (cipher != nullptr) cipher->EncryptInPlace(std::span<std::uint8_t>(hb.data() + 20, 16));
  return Bytes(hb.begin(), hb.end());
}

std::vector<Bytes> EncodeFragments(Header header, ByteSpan payload, std::uint32_t maxPacketSize,
                                   const Cipher* cipher) {
  std::vector<Bytes> out;
  std::size_t chunk = 0;
  // For a maximum of 1000 this is 964 rounded down to 960, so 2000 bytes go out as 960, 960 and
  // 80. Multiples of 16 mean that only the last fragment can need padding.
  if (maxPacketSize > kHeaderSize) chunk = (maxPacketSize - kHeaderSize) & ~static_cast<std::size_t>(15);
  // An empty payload with a usable maximum also leaves here, as a single packet; the loop below
  // would produce none for it.
  if (chunk == 0 || kHeaderSize + payload.size() <= maxPacketSize) {
    header.PayloadSize = static_cast<std::uint32_t>(payload.size());
    out.push_back(EncodePacket(header, payload, cipher));
    return out;
  }
  std::size_t off = 0;
  std::uint16_t index = 0;
  while (off < payload.size()) {
    Header h = header;
    h.Index = index++;
    std::size_t n = payload.size() - off;
    if (chunk < n) {
      n = chunk;
      h.Flag |= kFlagMore;
    } else {
      h.Flag &= static_cast<std::uint8_t>(~kFlagMore);
    }
    h.PayloadSize = static_cast<std::uint32_t>(n);
    out.push_back(EncodePacket(h, payload.subspan(off, n), cipher));
    off += n;
  }
  return out;
}

std::span<std::uint8_t> FrameReader::Prepare(std::size_t minFree) {
  // need_ counts from the start of the unread bytes, as len_ does, so the larger of the two covers
  // both the caller's request and the rest of a packet already announced.
  std::size_t want = std::max(len_ + minFree, need_);
  // Moving the unread bytes to the front comes before growing, as it may free enough room. The
  // ranges can overlap, hence memmove.
  if (buf_.size() - start_ < want && start_ > 0) {
    std::memmove(buf_.data(), Data(), len_);
    start_ = 0;
  }
  // At least doubling keeps many small reads from reallocating each time.
  if (buf_.size() < want) buf_.resize(std::max(want, buf_.size() * 2));
  return std::span<std::uint8_t>(Data() + len_, buf_.size() - start_ - len_);
}

void FrameReader::Feed(ByteSpan bytes) {
  if (bytes.empty()) return;
  auto room = Prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

void FrameReader::Consume(std::size_t n) {
  if (n >= len_) {
    start_ = len_ = 0;
    return;
  }
  start_ += n;
  len_ -= n;
}

void FrameReader::Shrink(std::size_t keep) {
  // A nonzero need_ means a packet is partly read, and its room is kept.
  if (buf_.size() > std::max(keep, len_) && need_ == 0) {
    if (start_ > 0) std::memmove(buf_.data(), Data(), len_);
    start_ = 0;
    buf_.resize(std::max(keep, len_));
    buf_.shrink_to_fit();
  }
}

util::err::Result<std::optional<Packet>> FrameReader::Next(const Cipher* cipher) {
  // Find the start code; keep the last three bytes when there is none, since
  // a start code may be split across reads.
  std::size_t pos = len_;
  if (len_ >= 4) {
    for (std::size_t i = 0; i + 4 <= len_; ++i) {
      if (std::memcmp(Data() + i, kStartCode.data(), 4) == 0) {
        pos = i;
        break;
      }
    }
  }
  // A match lies at most at len_ - 4, so pos equal to len_ can only mean none was found. Of 10
  // such bytes, 7 are dropped and 3 kept.
  if (pos == len_) {
    if (len_ > 3) {
      skipped_ += len_ - 3;
      Consume(len_ - 3);
    }
    need_ = 0;
    return std::optional<Packet>();
  }
  if (pos > 0) {
    skipped_ += pos;
    Consume(pos);
  }
  if (len_ < kHeaderSize) {
    need_ = kHeaderSize;
    return std::optional<Packet>();
  }
  // The header is decrypted in a copy. The buffered bytes stay as received, so a call that returns
  // for want of payload can decrypt them afresh next time.
  std::array<std::uint8_t, kHeaderSize> hb;
  std::memcpy(hb.data(), Data(), kHeaderSize);
  Header probe = Header::Decode(hb);
  const bool decrypt = probe.IsEncrypted() && cipher != nullptr;
  if (decrypt) cipher->DecryptInPlace(std::span<std::uint8_t>(hb.data() + 20, 16));
  Header h = Header::Decode(hb);
  const std::size_t wire = h.AlignedPaylodaSize();
  // Checked before need_ is set, so an oversized announcement never makes Prepare grow the buffer.
  // The packet is not consumed, and calling again with the same cipher fails again.
  if (wire > maxPayload_) {
    return util::err::Fail(util::err::Errorf("Payload of {} bytes is over the limit of {}", wire, maxPayload_));
  }
  if (len_ < kHeaderSize + wire) {
    need_ = kHeaderSize + wire;
    return std::optional<Packet>();
  }
  Packet p;
  p.header = h;
  p.payload.assign(Data() + kHeaderSize, Data() + kHeaderSize + wire);
  if (decrypt && !p.payload.empty()) cipher->DecryptInPlace(p.payload);
  if (p.payload.size() > h.PayloadSize) p.payload.resize(h.PayloadSize);
  need_ = 0;
  Consume(kHeaderSize + wire);
  return std::optional<Packet>(std::move(p));
}

util::err::Result<std::optional<Reassembler::Joined>> Reassembler::Add(Packet p) {
  // Fragments of different sequence numbers may interleave; each number has its own entry, and
  // payloads are appended in arrival order.
  auto it = std::find_if(partial_.begin(), partial_.end(),
                         [&](const Joined& j) { return j.header.SequenceNO == p.header.SequenceNO; });
  if (it == partial_.end()) {
    if (!p.header.HasMorePacket()) {
      Joined j{p.header, std::move(p.payload), {p.header}};
      return std::optional<Joined>(std::move(j));
    }
    partial_.push_back(Joined{p.header, std::move(p.payload), {p.header}});
    return std::optional<Joined>();
  }
  if (it->payload.size() + p.payload.size() > maxJoined_) {
    // The whole partial packet is discarded, so what was joined so far does not linger in
    // partial_.
    partial_.erase(it);
    return util::err::Fail(util::err::Errorf("Joined payload is over the limit of {}", maxJoined_));
  }
  it->payload.insert(it->payload.end(), p.payload.begin(), p.payload.end());
  it->fragments.push_back(p.header);
  if (p.header.HasMorePacket()) return std::optional<Joined>();
  Joined j = std::move(*it);
  partial_.erase(it);
  return std::optional<Joined>(std::move(j));
}

}  // namespace relvane::tools::devsim
