#include "proto/packet/wire.h"

#include <algorithm>
#include <cstring>

#include "util/crypto/crypto.h"
#include "util/log/log.h"

namespace relvane::proto::packet {

namespace uerr = util::err;
namespace ulog = util::log;

namespace {

constexpr std::size_t kBlock = 16;

constexpr std::size_t Padded(std::size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

}  // namespace

uerr::Result<WireCursor> WireCursor::Make(const SimplePacket& packet, std::uint32_t maxPacketSize,
                                          std::shared_ptr<const util::crypto::VelorinCrypto> cipher) {
  const std::size_t length = packet.DummyPayload.size();
  if (ulog::Enabled(ulog::Level::Trace)) {
    ulog::WithField("payloadSize", length).WithField("maxPacketSize", maxPacketSize).Trace("Divide packets");
  }
  WireCursor w;
  w.header_ = packet.Header;
  // Shared, never copied: a payload owns (a share of) its bytes, so they
  // stay for as long as the link may write them.
  w.payload_ = packet.DummyPayload;
  w.cipher_ = std::move(cipher);
  if (maxPacketSize == 0 || kHeaderSize + length <= maxPacketSize) {
    w.fragments_ = 1;
  } else {
    if (maxPacketSize < kMinDividePacketSize) {
      return uerr::Fail(uerr::Errorf("Cannot divide the packet: the maximum packet size {} is below {}",
                                     maxPacketSize, kMinDividePacketSize));
    }
    w.chunk_ = (maxPacketSize - kHeaderSize) / kBlock * kBlock;
    w.fragments_ = (length + w.chunk_ - 1) / w.chunk_;
  }
  if (w.chunk_ == 0) {
    w.size_ = w.FragmentSize(0);
  } else {
    w.size_ = (w.fragments_ - 1) * (kHeaderSize + w.chunk_) + w.FragmentSize(w.fragments_ - 1);
  }
  return w;
}

std::size_t WireCursor::FragmentSize(std::size_t i) const {
  if (chunk_ == 0) {
    const std::size_t n = payload_.size();
    return kHeaderSize + (cipher_ && header_.PayloadSize != 0 ? Padded(n) : n);
  }
  const std::size_t off = i * chunk_;
  const std::size_t n = std::min(chunk_, payload_.size() - off);
  return kHeaderSize + (cipher_ ? Padded(n) : n);
}

WireCursor::Frag WireCursor::FragAt(std::size_t i) const {
  Frag f{header_, 0, payload_.size(), nullptr, false, 0};
  if (chunk_ == 0) {
    f.encrypted = cipher_ && header_.PayloadSize != 0;
  } else {
    f.at = i * chunk_;
    f.size = std::min(chunk_, payload_.size() - f.at);
    f.header.Index = static_cast<std::uint16_t>(i);
    if (i + 1 < fragments_) {
      f.header.Flag = static_cast<std::uint8_t>(f.header.Flag | kFlagMorePacket);
    } else {
      f.header.Flag = static_cast<std::uint8_t>(f.header.Flag & ~kFlagMorePacket);
    }
    f.header.PayloadSize = static_cast<std::uint32_t>(f.size);
    f.encrypted = cipher_ != nullptr;
  }
  // Never Span() of a payload made of parts: that would make it whole.
  if (!payload_.Joined() && f.size != 0) f.direct = payload_.data() + f.at;
  f.payloadWire = f.encrypted ? Padded(f.size) : f.size;
  return f;
}

void WireCursor::Read(const Frag& f, std::size_t p, std::uint8_t* out, std::size_t n) const {
  if (f.direct != nullptr) {
    std::memcpy(out, f.direct + p, n);
  } else {
    payload_.CopyTo(f.at + p, std::span<std::uint8_t>(out, n));
  }
}

uerr::Status WireCursor::PutHeader(const Frag& f, std::uint8_t* out) const {
  if (!cipher_) {
    f.header.Put(out);
    return {};
  }
  PacketHeader h = f.header;
  h.Flag = static_cast<std::uint8_t>(h.Flag | kFlagEncrypted);
  h.Put(out);
  return cipher_->Encrypt(std::span<std::uint8_t>(out + kHeaderClearSize, kHeaderTailSize),
                          util::conv::ByteSpan(out + kHeaderClearSize, kHeaderTailSize));
}

uerr::Status WireCursor::EncryptBlock(const Frag& f, std::size_t k, const std::uint8_t* prev,
                                      std::uint8_t* out) const {
  std::array<std::uint8_t, kBlock> plain{};
  const std::size_t at = k * kBlock;
  if (at < f.size) Read(f, at, plain.data(), std::min(kBlock, f.size - at));
  return cipher_->EncryptFrom(prev, std::span<std::uint8_t>(out, kBlock), plain);
}

uerr::Result<std::size_t> WireCursor::MakeInto(std::span<std::uint8_t> out) {
  firstPartial_ = false;
  std::size_t n = 0;
  std::size_t f = frag_;
  std::size_t o = off_;
  while (n < out.size() && f < fragments_) {
    const Frag fr = FragAt(f);
    const std::size_t wire = kHeaderSize + fr.payloadWire;
    if (o < kHeaderSize) {
      std::array<std::uint8_t, kHeaderSize> h;
      if (auto st = PutHeader(fr, h.data()); !st) return uerr::Fail(st.error());
      const std::size_t c = std::min(kHeaderSize - o, out.size() - n);
      std::memcpy(out.data() + n, h.data() + o, c);
      n += c;
      o += c;
      if (o < kHeaderSize) break;
    }
    if (o < wire && n < out.size()) {
      std::size_t p = o - kHeaderSize;
      if (!fr.encrypted) {
        const std::size_t c = std::min(fr.payloadWire - p, out.size() - n);
        Read(fr, p, out.data() + n, c);
        n += c;
        o += c;
      } else {
        std::size_t k = p / kBlock;
        // Only where the writer stopped inside a payload does the chain go
        // on from a block made before; a payload begun here starts it.
        const std::uint8_t* last = k == 0 ? nullptr : chain_.data();
        if (const std::size_t skip = p % kBlock; skip != 0) {
          if (auto st = EncryptBlock(fr, k, last, first_.data()); !st) return uerr::Fail(st.error());
          firstPartial_ = true;
          const std::size_t c = std::min(kBlock - skip, out.size() - n);
          std::memcpy(out.data() + n, first_.data() + skip, c);
          n += c;
          o += c;
          p += c;
          last = first_.data();
          ++k;
        }
        if (p % kBlock == 0) {
          const std::size_t whole = std::min(p < fr.size ? (fr.size - p) / kBlock : 0, (out.size() - n) / kBlock);
          if (whole > 0) {
            const std::size_t len = whole * kBlock;
            // Straight from a payload in one span; a payload made of parts
            // is gathered into out first and encrypted there.
            util::conv::ByteSpan plain;
            if (fr.direct != nullptr) {
              plain = util::conv::ByteSpan(fr.direct + p, len);
            } else {
              Read(fr, p, out.data() + n, len);
              plain = util::conv::ByteSpan(out.data() + n, len);
            }
            if (auto st = cipher_->EncryptFrom(last, out.subspan(n, len), plain); !st) {
              return uerr::Fail(st.error());
            }
            last = out.data() + n + len - kBlock;
            n += len;
            o += len;
            p += len;
            k += whole;
          }
          // The payload's last block (zero-filled), or one the scratch has
          // room for only a part of.
          if (p < fr.payloadWire && n < out.size()) {
            std::array<std::uint8_t, kBlock> blk;
            if (auto st = EncryptBlock(fr, k, last, blk.data()); !st) return uerr::Fail(st.error());
            const std::size_t c = std::min(kBlock, out.size() - n);
            std::memcpy(out.data() + n, blk.data(), c);
            n += c;
            o += c;
          }
        }
      }
    }
    if (o == wire) {
      ++f;
      o = 0;
    }
  }
  return n;
}

void WireCursor::Advance(std::size_t n, const std::uint8_t* made) {
  if (n == 0) return;
  taken_ += n;
  const std::size_t startFrag = frag_;
  const std::size_t startBlock = off_ > kHeaderSize ? (off_ - kHeaderSize) / kBlock : 0;
  // Where each fragment's wire bytes begin in `made`: the first one before
  // it, by what had been taken of it already.
  std::ptrdiff_t base = -static_cast<std::ptrdiff_t>(off_);
  std::size_t left = n;
  while (left > 0) {
    const std::size_t wire = FragmentSize(frag_);
    const std::size_t step = std::min(wire - off_, left);
    off_ += step;
    left -= step;
    if (off_ == wire) {
      base += static_cast<std::ptrdiff_t>(wire);
      ++frag_;
      off_ = 0;
    }
  }
  // Only an encrypted payload has a chain to go on with.
  if (frag_ >= fragments_ || off_ <= kHeaderSize + kBlock - 1 || !cipher_ || (chunk_ == 0 && header_.PayloadSize == 0)) {
    return;
  }
  const std::size_t k = (off_ - kHeaderSize) / kBlock;
  // Still in the block the make began in: its chain is the one it had.
  if (k == 0 || (frag_ == startFrag && k == startBlock)) return;
  // The cipher block before the one the writer now stands in: made whole
  // into `made`, unless it is the block the last make began inside of.
  if (frag_ == startFrag && firstPartial_ && k - 1 == startBlock) {
    chain_ = first_;
    return;
  }
  const std::ptrdiff_t at = base + static_cast<std::ptrdiff_t>(kHeaderSize + (k - 1) * kBlock);
  std::memcpy(chain_.data(), made + at, kBlock);
}

void WireCursor::Release() {
  payload_ = Payload();
  cipher_.reset();
}

}  // namespace relvane::proto::packet
