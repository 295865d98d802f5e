#include "tools/devsim/wire.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tools/devsim/cipher_impl.h"

namespace relvane::tools::devsim {

namespace {

void PutLE(std::uint8_t* p, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t GetLE(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}
std::size_t Align16(std::size_t n) { return (n + 15) & ~static_cast<std::size_t>(15); }

}  // namespace

std::size_t Header::WirePayloadSize() const {
  return IsEncrypted() ? Align16(PayloadSize) : PayloadSize;
}

std::array<std::uint8_t, kHeaderSize> Header::Encode() const {
  std::array<std::uint8_t, kHeaderSize> b{};
  std::memcpy(b.data(), StartCode.data(), 4);
  PutLE(&b[4], Checksum, 4);
  PutLE(&b[8], DeviceID, 4);
  b[12] = Flag;
  b[13] = Version;
  PutLE(&b[14], SequenceNO, 2);
  PutLE(&b[16], Index, 2);
  PutLE(&b[18], TotalNo, 2);
  PutLE(&b[20], PayloadSize, 4);
  PutLE(&b[24], Code, 2);
  PutLE(&b[26], Command, 2);
  PutLE(&b[28], Param1, 4);
  PutLE(&b[32], Param2, 4);
  return b;
}

Header Header::Decode(std::span<const std::uint8_t, kHeaderSize> b) {
  Header h;
  std::memcpy(h.StartCode.data(), b.data(), 4);
  h.Checksum = static_cast<std::uint32_t>(GetLE(&b[4], 4));
  h.DeviceID = static_cast<std::uint32_t>(GetLE(&b[8], 4));
  h.Flag = b[12];
  h.Version = b[13];
  h.SequenceNO = static_cast<std::uint16_t>(GetLE(&b[14], 2));
  h.Index = static_cast<std::uint16_t>(GetLE(&b[16], 2));
  h.TotalNo = static_cast<std::uint16_t>(GetLE(&b[18], 2));
  h.PayloadSize = static_cast<std::uint32_t>(GetLE(&b[20], 4));
  h.Code = static_cast<std::uint16_t>(GetLE(&b[24], 2));
  h.Command = static_cast<std::uint16_t>(GetLE(&b[26], 2));
  h.Param1 = static_cast<std::uint32_t>(GetLE(&b[28], 4));
  h.Param2 = static_cast<std::uint32_t>(GetLE(&b[32], 4));
  return h;
}

std::string FormatHeader(const Header& h) {
  return fmt::format(
      "{{DeviceID:{} Flag:{} SequenceNO:{} Index:{} TotalNo:{} PayloadSize:{} Code:{} Command:{:#x} "
      "Param1:{} Param2:{}}}",
      h.DeviceID, h.Flag, h.SequenceNO, h.Index, h.TotalNo, h.PayloadSize, h.Code, h.Command, h.Param1,
      h.Param2);
}

Bytes HandshakeRecord::Encode() const {
  util::conv::ByteWriter w(kHandshakeSize);
  w.U32(MaxPacketSize).Array(Key);
  w.U8(DualIDSupported).U8(UseAlphanumericID).U8(CredentialKeySupported).U8(CredentialKeyRequired);
  w.U8(DiscoverySession).U8(GDPRSupport).Array(Reserved);
  return w.Take();
}

HandshakeRecord HandshakeRecord::Decode(ByteSpan bytes) {
  HandshakeRecord r;
  if (bytes.size() < kHandshakeSize) return r;
  const std::uint8_t* p = bytes.data();
  r.MaxPacketSize = static_cast<std::uint32_t>(GetLE(p, 4));
  std::memcpy(r.Key.data(), p + 4, 32);
  r.DualIDSupported = p[36];
  r.UseAlphanumericID = p[37];
  r.CredentialKeySupported = p[38];
  r.CredentialKeyRequired = p[39];
  r.DiscoverySession = p[40];
  r.GDPRSupport = p[41];
  std::memcpy(r.Reserved.data(), p + 42, 26);
  return r;
}

std::shared_ptr<const Cipher> MakeCipher(ByteSpan sessionKey) { return detail::MakeSessionCipher(sessionKey); }

Bytes EncodePacket(Header header, ByteSpan payload, const Cipher* cipher) {
  Bytes out;
  if (cipher != nullptr) header.Flag |= kFlagEncrypted;
  const std::size_t wire = cipher != nullptr ? Align16(payload.size()) : payload.size();
  out.resize(kHeaderSize + wire);
  auto hb = header.Encode();
  if (cipher != nullptr) cipher->EncryptInPlace(std::span<std::uint8_t>(hb.data() + 20, 16));
  std::memcpy(out.data(), hb.data(), kHeaderSize);
  if (!payload.empty()) {
    std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
    if (cipher != nullptr) cipher->EncryptInPlace(std::span<std::uint8_t>(out.data() + kHeaderSize, wire));
  }
  return out;
}

std::vector<Bytes> EncodeFragments(Header header, ByteSpan payload, std::uint32_t maxPacketSize,
                                   const Cipher* cipher) {
  std::vector<Bytes> out;
  std::size_t chunk = 0;
  if (maxPacketSize > kHeaderSize) chunk = (maxPacketSize - kHeaderSize) & ~static_cast<std::size_t>(15);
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
  std::size_t want = std::max(len_ + minFree, need_);
  if (buf_.size() < want) buf_.resize(std::max(want, buf_.size() * 2));
  return std::span<std::uint8_t>(buf_.data() + len_, buf_.size() - len_);
}

void FrameReader::Feed(ByteSpan bytes) {
  auto room = Prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

void FrameReader::Consume(std::size_t n) {
  if (n >= len_) {
    len_ = 0;
    return;
  }
  std::memmove(buf_.data(), buf_.data() + n, len_ - n);
  len_ -= n;
}

void FrameReader::Shrink(std::size_t keep) {
  if (buf_.size() > std::max(keep, len_) && need_ == 0) {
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
      if (std::memcmp(buf_.data() + i, kStartCode.data(), 4) == 0) {
        pos = i;
        break;
      }
    }
  }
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
  std::array<std::uint8_t, kHeaderSize> hb;
  std::memcpy(hb.data(), buf_.data(), kHeaderSize);
  Header probe = Header::Decode(hb);
  const bool decrypt = probe.IsEncrypted() && cipher != nullptr;
  if (decrypt) cipher->DecryptInPlace(std::span<std::uint8_t>(hb.data() + 20, 16));
  Header h = Header::Decode(hb);
  const std::size_t wire = h.WirePayloadSize();
  if (wire > maxPayload_) {
    return util::err::Fail(util::err::Errorf("Payload of {} bytes is over the limit of {}", wire, maxPayload_));
  }
  if (len_ < kHeaderSize + wire) {
    need_ = kHeaderSize + wire;
    return std::optional<Packet>();
  }
  Packet p;
  p.header = h;
  p.payload.assign(buf_.data() + kHeaderSize, buf_.data() + kHeaderSize + wire);
  if (decrypt && !p.payload.empty()) cipher->DecryptInPlace(p.payload);
  if (p.payload.size() > h.PayloadSize) p.payload.resize(h.PayloadSize);
  need_ = 0;
  Consume(kHeaderSize + wire);
  return std::optional<Packet>(std::move(p));
}

std::optional<Reassembler::Joined> Reassembler::Add(Packet p) {
  auto it = std::find_if(partial_.begin(), partial_.end(),
                         [&](const Joined& j) { return j.header.SequenceNO == p.header.SequenceNO; });
  if (it == partial_.end()) {
    if (!p.header.HasMore()) {
      Joined j{p.header, std::move(p.payload), {p.header}};
      return j;
    }
    partial_.push_back(Joined{p.header, std::move(p.payload), {p.header}});
    return std::nullopt;
  }
  it->payload.insert(it->payload.end(), p.payload.begin(), p.payload.end());
  it->fragments.push_back(p.header);
  if (p.header.HasMore()) return std::nullopt;
  Joined j = std::move(*it);
  partial_.erase(it);
  return j;
}

}  // namespace relvane::tools::devsim
