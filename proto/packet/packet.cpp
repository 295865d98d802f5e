/*
 * Implements shared, reference-counted payload views and the packet built on them, from dividing
 * and encrypting to the wire form and back. A view is an owner, a base pointer, an offset and a
 * length, so slicing and joining move no bytes; a copy is made where a caller needs to write, or
 * needs joined parts as one span. Sending runs Divide, then Encrypt and Marshall, or AppendWire in
 * place of those two. Receiving runs Unmarshall, DecryptHeader, DecryptPayload and then Data,
 * which cuts off the cipher padding by the header's PayloadSize.
 */
#include "proto/packet/packet.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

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
  // The moved-from pointer is null by now, but a plain size keeps its value when moved, so it is
  // cleared to keep size and pointer in step.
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
  // The vector moves into its shared home before data() is taken, so base_ points into the object
  // that owner_ keeps alive.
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

// The huge length is cut down to the buffer's size by the constructor it delegates to.
Payload::Payload(std::shared_ptr<const Bytes> buffer) : Payload(std::move(buffer), 0, std::numeric_limits<std::size_t>::max()) {}

Payload::Payload(std::shared_ptr<const Bytes> buffer, std::size_t offset, std::size_t length) {
  if (!buffer) return;
  std::size_t total = buffer->size();
  // Clamping the offset first keeps total - off_ from wrapping, and offset + length is never
  // summed, so it cannot overflow. With 10 bytes, offset 8 and length 5 give a view of 2 bytes at
  // 8; offset 20 gives an empty view at 10.
  off_ = std::min(offset, total);
  len_ = std::min(length, total - off_);
  base_ = buffer->data();
  owner_ = std::move(buffer);
}

Payload::Payload(std::shared_ptr<const void> owner, ByteSpan bytes) {
  if (bytes.empty()) return;
  if (!owner) {
    PayloadBuffer copy(bytes.size());
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    *this = Payload(std::move(copy));
    return;
  }
  // The base is the viewed bytes themselves, so off_ stays 0 here, whereas a view of a shared
  // Bytes keeps the buffer's start as base and its position in off_.
  base_ = bytes.data();
  len_ = bytes.size();
  owner_ = std::move(owner);
}

// The parts of a joined payload, held once for all its holders. The parts
// never change; the contiguous bytes are made at most once, on demand.
struct Payload::Joint {
  std::vector<Payload> parts;  // none empty, none joined
  // Where each part ends in the joined bytes.
  std::vector<std::size_t> ends;
  // Equal to the last entry of ends.
  std::size_t size = 0;

  // These three are mutable because holders reach the Joint through a const pointer, yet the first
  // demand for one span has to fill flat.
  mutable std::once_flag once;
  mutable std::unique_ptr<std::uint8_t[]> flat;
  mutable std::atomic<bool> flattened{false};

  // Copies the joined bytes from `at` on into out (the range lies within).
  void CopyTo(std::size_t at, std::span<std::uint8_t> out) const {
    // Finds the first part that ends after at. With parts of 4 and 6 bytes, ends is {4, 10}: at 3
    // picks part 0, while at 4 picks part 1, whose first byte it is.
    std::size_t i = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
    std::size_t n = 0;
    while (n < out.size()) {
      const Payload& p = parts[i];
      // The position inside this part. Only the first part can be entered midway; after that, at
      // stands on the next part's first byte and this is 0.
      const std::size_t in = at - (ends[i] - p.len_);
      const std::size_t c = std::min(p.len_ - in, out.size() - n);
      // Reading base_ directly is valid only because no part is itself joined, as a joined payload
      // has no base_.
      std::memcpy(out.data() + n, p.base_ + p.off_ + in, c);
      n += c;
      at += c;
      ++i;
    }
  }
};

Payload Payload::Join(std::vector<Payload> parts) {
  std::vector<Payload> flat;
  flat.reserve(parts.size());
  for (auto& p : parts) {
    if (p.empty()) continue;
    if (!p.joined_) {
      flat.push_back(std::move(p));
      continue;
    }
    // The parts of a joined part, as much of each as the part covers.
    const Joint& j = *p.joint();
    const std::size_t from = p.off_;
    const std::size_t to = p.off_ + p.len_;
    for (std::size_t i = 0; i < j.parts.size(); ++i) {
      const std::size_t end = j.ends[i];
      const std::size_t begin = end - j.parts[i].len_;
      // Skips parts wholly outside the slice; a part that only touches its edge would give an
      // empty piece, which a Joint must not hold.
      if (end <= from || begin >= to) continue;
      const std::size_t a = std::max(begin, from);
      const std::size_t b = std::min(end, to);
      // With parts of 4 and 6 bytes and a slice covering bytes 3 to 8, this takes Slice(3, 1) of
      // the first and Slice(0, 4) of the second.
      flat.push_back(j.parts[i].Slice(a - begin, b - a));
    }
  }
  if (flat.empty()) return Payload();
  // A lone part is returned unjoined, so it keeps its own_ flag and reading it as one span needs
  // no new buffer.
  if (flat.size() == 1) return std::move(flat.front());
  auto joint = std::make_shared<Joint>();
  joint->ends.reserve(flat.size());
  for (const auto& p : flat) {
    joint->size += p.len_;
    joint->ends.push_back(joint->size);
  }
  joint->parts = std::move(flat);
  Payload out;
  out.len_ = joint->size;
  out.owner_ = std::move(joint);
  // own_ stays false, which is what makes MutableSpan copy instead of writing through the unused
  // base_.
  out.joined_ = true;
  return out;
}

// owner_ has no type of its own, so the cast is valid only when joined_ is set; callers check that
// first.
const Payload::Joint* Payload::joint() const { return static_cast<const Joint*>(owner_.get()); }

ByteSpan Payload::JoinedSpan() const {
  const Joint* j = joint();
  // Moving from a payload empties owner_ but leaves joined_ and len_ as they were, hence the null
  // check.
  if (j == nullptr || len_ == 0) return {};
  // Threads that ask at the same time wait here until the bytes are complete. If the allocation
  // throws, the once flag stays unset and the next demand tries again.
  std::call_once(j->once, [j] {
    // Builds the bytes of the whole Joint even when a small slice asks, so that every slice can
    // use the same buffer at its own off_.
    j->flat = std::make_unique_for_overwrite<std::uint8_t[]>(j->size);
    j->CopyTo(0, std::span<std::uint8_t>(j->flat.get(), j->size));
    // Pairs with the acquire load in Flattened, which can then ask without entering call_once.
    j->flattened.store(true, std::memory_order_release);
  });
  return ByteSpan(j->flat.get() + off_, len_);
}

std::span<const Payload> Payload::Parts() const {
  if (!joined_ || !owner_) return {};
  return joint()->parts;
}

bool Payload::Flattened() const {
  return joined_ && owner_ && joint()->flattened.load(std::memory_order_acquire);
}

Payload Payload::Slice(std::size_t offset, std::size_t length) const {
  Payload p;
  p.owner_ = owner_;
  p.base_ = base_;
  // Offsets add up through nested slices: Slice(4, 10) and then Slice(3, 5) starts at 7 in the
  // original view. An offset past the end gives an empty slice.
  p.off_ = off_ + std::min(offset, len_);
  p.len_ = std::min(length, len_ - std::min(offset, len_));
  // While the original lives, the shared owner_ makes MutableSpan copy; a slice that outlives all
  // other holders may write in place.
  p.own_ = own_;
  p.joined_ = joined_;
  return p;
}

std::size_t Payload::CopyTo(std::size_t offset, std::span<std::uint8_t> out) const {
  // Also keeps len_ - offset below from wrapping.
  if (offset >= len_) return 0;
  const std::size_t n = std::min(out.size(), len_ - offset);
  if (n == 0) return 0;
  if (joined_) {
    if (owner_) joint()->CopyTo(off_ + offset, out.first(n));
  } else {
    std::memcpy(out.data(), base_ + off_ + offset, n);
  }
  return n;
}

Bytes Payload::ToBytes() const {
  Bytes out(len_);
  CopyTo(0, out);
  return out;
}

std::span<std::uint8_t> Payload::MutableSpan() {
  if (len_ == 0) return {};
  // Both conditions matter: a sole holder of a caller's buffer still may not write to it, and a
  // buffer made here may be in use by other packets or slices.
  if (!own_ || owner_.use_count() != 1) {
    PayloadBuffer copy(len_);
    CopyTo(0, copy.Span());
    *this = Payload(std::move(copy));
  }
  // Legal: the buffer was created non-const by this class and nobody else
  // holds it.
  return std::span<std::uint8_t>(const_cast<std::uint8_t*>(base_) + off_, len_);
}

bool Payload::operator==(const Payload& o) const {
  if (len_ != o.len_) return false;
  if (!joined_ && !o.joined_) {
    auto a = Span();
    auto b = o.Span();
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  // Compared a piece at a time: a payload made of parts stays in parts.
  std::array<std::uint8_t, 4096> a;
  std::array<std::uint8_t, 4096> b;
  // Lengths are equal, so both copies return the same n; 5000 bytes are compared as 4096 and then
  // 904.
  for (std::size_t at = 0; at < len_; at += a.size()) {
    const std::size_t n = CopyTo(at, a);
    o.CopyTo(at, b);
    if (std::memcmp(a.data(), b.data(), n) != 0) return false;
  }
  return true;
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
  // A PayloadSize of 0 marks a payload that Encrypt leaves in clear, so it is left alone here too.
  // MutableSpan detaches from a shared buffer first, so other packets sharing it keep their bytes.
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
  // The minimum leaves room for one 16-byte block after the header; with less, chunk would be 0
  // and the division below would fail.
  if (maxPacketSize < kMinDividePacketSize) {
    return uerr::Fail(uerr::Errorf("Cannot divide the packet: the maximum packet size {} is below {}", maxPacketSize,
                                   kMinDividePacketSize));
  }
  // A maximum of 100 leaves 64 bytes after the 36-byte header, so 150 payload bytes become
  // fragments of 64, 64 and 22. Whole cipher blocks mean encryption pads only the last fragment,
  // which still fits: 22 grows to 32.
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
    // The comparison is strict, so a payload that is an exact multiple of chunk ends with a full
    // fragment rather than an empty one.
    if (chunk < remaining) {
      size = chunk;
      frag.Header.Flag = static_cast<std::uint8_t>(frag.Header.Flag | kFlagMorePacket);
    } else {
      size = remaining;
      // Cleared explicitly because the copied header may already carry the flag.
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
  // Read before the header tail is encrypted, so the test below uses the plain value.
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
  // Reached only after a successful parse, so a failed one leaves the packet's old header and
  // payload in place.
  Header = *h;
  // With a PayloadSize of 0, bytes after the header are dropped. Otherwise they are copied, so the
  // packet does not depend on the input buffer.
  if (Header.PayloadSize != 0) {
    DummyPayload = Payload(Bytes(in.begin() + kHeaderSize, in.end()));
  } else {
    DummyPayload = Payload();
  }
  return {};
}

ByteSpan SimplePacket::Data() const {
  auto s = DummyPayload.Span();
  // After decryption of a 20-byte payload the buffer holds 32 bytes, and this gives the first 20.
  return s.first(std::min<std::size_t>(s.size(), Header.PayloadSize));
}

std::size_t SimplePacket::WireSize(bool encrypted) const {
  // Must follow the same padding rule as Encrypt, because AppendWire sizes its output by it: 20
  // payload bytes take 68 encrypted and 56 in clear.
  if (encrypted && Header.PayloadSize != 0) return kHeaderSize + (DummyPayload.size() + 15) / 16 * 16;
  return kHeaderSize + DummyPayload.size();
}

uerr::Status SimplePacket::AppendWire(Bytes& out, const util::crypto::VelorinCrypto* cipher) const {
  if (cipher == nullptr) return Marshall(out);
  const std::size_t at = out.size();
  out.resize(at + WireSize(true));
  // Taken after the resize, which may move the buffer; out must not grow again while h is in use.
  std::uint8_t* h = out.data() + at;
  PacketHeader hdr = Header;
  hdr.Flag = static_cast<std::uint8_t>(hdr.Flag | kFlagEncrypted);
  hdr.Put(h);
  // Cuts out back to its former length, so a failure leaves no partial packet behind the bytes
  // already there.
  auto fail = [&](uerr::Status st) {
    out.resize(at);
    return st;
  };
  // Source and destination are the same range: the tail is written in clear by Put and then
  // encrypted where it lies.
  if (auto st = cipher->Encrypt(std::span<std::uint8_t>(h + kHeaderClearSize, kHeaderTailSize),
                                ByteSpan(h + kHeaderClearSize, kHeaderTailSize));
      !st) {
    return fail(std::move(st));
  }
  auto payload = DummyPayload.Span();
  // Spans the padded length, so the cipher has room for the last block.
  std::span<std::uint8_t> dst(h + kHeaderSize, out.size() - at - kHeaderSize);
  if (Header.PayloadSize != 0) {
    if (auto st = cipher->Encrypt(dst, payload); !st) return fail(std::move(st));
  } else if (!payload.empty()) {
    std::memcpy(dst.data(), payload.data(), payload.size());
  }
  return {};
}

}  // namespace relvane::proto::packet
