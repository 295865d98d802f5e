#include "proto/packet/packet.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/crypto/crypto.h"
#include "util/log/log.h"

namespace relvane::proto::packet {

namespace uerr = util::err;
namespace ulog = util::log;

PayloadBuffer::PayloadBuffer(std::size_t size) {
  if (size == 0) return;
  bytes_ = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  size_ = size;
}

PayloadBuffer::PayloadBuffer(PayloadBuffer&& o) noexcept : bytes_(std::move(o.bytes_)), size_(o.size_) {
  o.size_ = 0;
}

PayloadBuffer& PayloadBuffer::operator=(PayloadBuffer&& o) noexcept {
  if (this != &o) {
    bytes_ = std::move(o.bytes_);
    size_ = o.size_;
    o.size_ = 0;
  }
  return *this;
}

Payload::Payload(Bytes bytes) {
  len_ = bytes.size();
  if (len_ == 0) return;
  auto b = std::make_shared<Bytes>(std::move(bytes));
  base_ = b->data();
  owner_ = std::move(b);
  own_ = true;
}

Payload::Payload(PayloadBuffer bytes) {
  len_ = bytes.size_;
  if (len_ == 0) return;
  base_ = bytes.bytes_.get();
  owner_ = std::move(bytes.bytes_);
  bytes.size_ = 0;
  own_ = true;
}

Payload::Payload(std::shared_ptr<const Bytes> buffer) : Payload(std::move(buffer), 0, std::numeric_limits<std::size_t>::max()) {}

Payload::Payload(std::shared_ptr<const Bytes> buffer, std::size_t offset, std::size_t length) {
  if (!buffer) return;
  std::size_t total = buffer->size();
  off_ = std::min(offset, total);
  len_ = std::min(length, total - off_);
  base_ = buffer->data();
  owner_ = std::move(buffer);
}

Payload Payload::Borrow(ByteSpan bytes) {
  Payload p;
  p.base_ = bytes.data();
  p.len_ = bytes.size();
  return p;
}

Payload Payload::Slice(std::size_t offset, std::size_t length) const {
  Payload p;
  p.owner_ = owner_;
  p.base_ = base_;
  p.off_ = off_ + std::min(offset, len_);
  p.len_ = std::min(length, len_ - std::min(offset, len_));
  p.own_ = own_;
  return p;
}

std::span<std::uint8_t> Payload::MutableSpan() {
  if (len_ == 0) return {};
  if (!own_ || owner_.use_count() != 1) {
    PayloadBuffer copy(len_);
    std::memcpy(copy.data(), base_ + off_, len_);
    *this = Payload(std::move(copy));
  }
  // Legal: the buffer was created non-const by this class and nobody else
  // holds it.
  return std::span<std::uint8_t>(const_cast<std::uint8_t*>(base_) + off_, len_);
}

bool Payload::operator==(const Payload& o) const {
  auto a = Span();
  auto b = o.Span();
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

SimplePacket SimplePacket::New(std::uint32_t deviceID, std::uint16_t code, cmd::Command cmd, std::uint32_t param1,
                               std::uint32_t param2, Payload payload) {
  auto size = static_cast<std::uint32_t>(payload.size());
  return SimplePacket(PacketHeader::Make(deviceID, 0, 0, 0, 1, size, code, cmd, param1, param2), std::move(payload));
}

void SimplePacket::DecryptHeader(const util::crypto::VelorinCrypto& cipher) {
  if (!Header.IsEncrypted()) {
    if (ulog::Enabled(ulog::Level::Debug)) ulog::WithField("flag", Header.Flag).Debug("Not encrypted packet");
    return;
  }
  // The cipher logs its own failures; a 16-byte block cannot fail on a keyed
  // cipher.
  (void)Header.DecryptTail(cipher);
}

void SimplePacket::DecryptPayload(const util::crypto::VelorinCrypto& cipher) {
  if (Header.PayloadSize != 0 && !DummyPayload.empty()) {
    (void)cipher.DecryptInPlace(DummyPayload.MutableSpan());
    return;
  }
  if (ulog::Enabled(ulog::Level::Debug)) {
    ulog::WithField("size", Header.PayloadSize).WithField("payload", DummyPayload.size()).Debug("No payload");
  }
}

uerr::Result<Packets> SimplePacket::Divide(std::uint32_t maxPacketSize) const {
  const std::size_t length = DummyPayload.size();
  if (ulog::Enabled(ulog::Level::Trace)) {
    ulog::WithField("payloadSize", length).WithField("maxPacketSize", maxPacketSize).Trace("Divide packets");
  }
  Packets out;
  if (maxPacketSize == 0 || kHeaderSize + length <= maxPacketSize) {
    out.push_back(*this);
    return out;
  }
  if (maxPacketSize < kMinDividePacketSize) {
    return uerr::Fail(uerr::Errorf("Cannot divide the packet: the maximum packet size {} is below {}", maxPacketSize,
                                   kMinDividePacketSize));
  }
  const std::size_t chunk = (maxPacketSize - kHeaderSize) / 16 * 16;
  out.reserve((length + chunk - 1) / chunk);
  std::size_t offset = 0;
  std::uint16_t index = 0;
  while (offset < length) {
    SimplePacket frag;
    frag.Header = Header;
    frag.Header.Index = index;
    const std::size_t remaining = length - offset;
    std::size_t size;
    if (chunk < remaining) {
      size = chunk;
      frag.Header.Flag = static_cast<std::uint8_t>(frag.Header.Flag | kFlagMorePacket);
    } else {
      size = remaining;
      frag.Header.Flag = static_cast<std::uint8_t>(frag.Header.Flag & ~kFlagMorePacket);
    }
    frag.Header.PayloadSize = static_cast<std::uint32_t>(size);
    frag.DummyPayload = DummyPayload.Slice(offset, size);
    out.push_back(std::move(frag));
    offset += size;
    ++index;
  }
  return out;
}

uerr::Status SimplePacket::Encrypt(const util::crypto::VelorinCrypto& cipher) {
  const std::uint32_t sizeBefore = Header.PayloadSize;
  Header.Flag = static_cast<std::uint8_t>(Header.Flag | kFlagEncrypted);
  if (auto st = Header.EncryptTail(cipher); !st) return st;
  if (!DummyPayload.empty() && sizeBefore != 0) {
    // An encrypted copy: the caller's bytes stay as they are.
    const std::size_t padded = (DummyPayload.size() + 15) / 16 * 16;
    Bytes enc(padded);
    if (auto st = cipher.Encrypt(enc, DummyPayload.Span()); !st) return st;
    DummyPayload = Payload(std::move(enc));
  }
  return {};
}

uerr::Status SimplePacket::Marshall(Bytes& out) const {
  out.reserve(out.size() + kHeaderSize + DummyPayload.size());
  Header.AppendTo(out);
  auto p = DummyPayload.Span();
  out.insert(out.end(), p.begin(), p.end());
  return {};
}

uerr::Status SimplePacket::Unmarshall(ByteSpan in) {
  auto h = PacketHeader::Parse(in);
  if (!h) {
    auto e = uerr::Wrap("Cannot unmarshall the packet header", h.error());
    ulog::Error(e.Text());
    return uerr::Fail(std::move(e));
  }
  Header = *h;
  if (Header.PayloadSize != 0) {
    DummyPayload = Payload(Bytes(in.begin() + kHeaderSize, in.end()));
  } else {
    DummyPayload = Payload();
  }
  return {};
}

ByteSpan SimplePacket::Data() const {
  auto s = DummyPayload.Span();
  return s.first(std::min<std::size_t>(s.size(), Header.PayloadSize));
}

std::size_t SimplePacket::WireSize(bool encrypted) const {
  if (encrypted && Header.PayloadSize != 0) return kHeaderSize + (DummyPayload.size() + 15) / 16 * 16;
  return kHeaderSize + DummyPayload.size();
}

uerr::Status SimplePacket::AppendWire(Bytes& out, const util::crypto::VelorinCrypto* cipher) const {
  if (cipher == nullptr) return Marshall(out);
  const std::size_t at = out.size();
  out.resize(at + WireSize(true));
  std::uint8_t* h = out.data() + at;
  PacketHeader hdr = Header;
  hdr.Flag = static_cast<std::uint8_t>(hdr.Flag | kFlagEncrypted);
  hdr.Put(h);
  auto fail = [&](uerr::Status st) {
    out.resize(at);
    return st;
  };
  if (auto st = cipher->Encrypt(std::span<std::uint8_t>(h + kHeaderClearSize, kHeaderTailSize),
                                ByteSpan(h + kHeaderClearSize, kHeaderTailSize));
      !st) {
    return fail(std::move(st));
  }
  auto payload = DummyPayload.Span();
  std::span<std::uint8_t> dst(h + kHeaderSize, out.size() - at - kHeaderSize);
  if (Header.PayloadSize != 0) {
    if (auto st = cipher->Encrypt(dst, payload); !st) return fail(std::move(st));
  } else if (!payload.empty()) {
    std::memcpy(dst.data(), payload.data(), payload.size());
  }
  return {};
}

}  // namespace relvane::proto::packet
