#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "proto/packet/header.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

namespace relvane::util::crypto {
class VelorinCrypto;
}

namespace relvane::proto::packet {

// Payload bytes made without initialising them, for a buffer that is filled
// right away (a socket read, a decryption into it): zero-filling it first
// would only touch every byte, and every fresh page, one more time. Move-only;
// a Payload takes it over without a copy.
class PayloadBuffer {
 public:
  PayloadBuffer() = default;
  // size bytes with unspecified contents.
  explicit PayloadBuffer(std::size_t size);
  PayloadBuffer(PayloadBuffer&& o) noexcept;
  PayloadBuffer& operator=(PayloadBuffer&& o) noexcept;
  PayloadBuffer(const PayloadBuffer&) = delete;
  PayloadBuffer& operator=(const PayloadBuffer&) = delete;

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> Span() { return {bytes_.get(), size_}; }

 private:
  friend class Payload;
  std::shared_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// A view of payload bytes in a shared buffer. Several packets may share one
// buffer (the same payload sent to many devices, the fragments of a split
// packet); nobody writes into a shared buffer. Writing is only possible
// through MutableSpan, which copies first unless this payload alone owns
// bytes it made itself.
//
// A payload may also be made of parts (Join): its bytes are those of several
// payloads one after the other (a request's images, each viewed where the
// request holds it, between small headers of their own), held once in a
// shared object and shared as any payload is. A link's writer reads such a
// payload part by part (CopyTo) and never needs it in one piece. Whatever
// reads it as one span (Span, data, and all that reads through them) gets
// contiguous bytes made on the first demand, once, and kept with the parts
// for every holder.
class Payload {
 public:
  Payload() = default;
  // Takes the bytes over (no copy).
  Payload(Bytes bytes);  // NOLINT(google-explicit-constructor): a payload is its bytes
  Payload(PayloadBuffer bytes);  // NOLINT(google-explicit-constructor): the same
  // Shares the caller's buffer, whole or a part of it. The caller must not
  // change the bytes while packets use them.
  explicit Payload(std::shared_ptr<const Bytes> buffer);
  Payload(std::shared_ptr<const Bytes> buffer, std::size_t offset, std::size_t length);
  // Views bytes that `owner` holds (a decoded request whose field they are,
  // say), without a copy: for a request's image of megabytes that goes to
  // the links as it is. The payload, and every copy, slice and fragment of
  // it, shares `owner`, so the bytes stay valid for as long as any of them
  // is held (a link may still be writing them after the call that made the
  // payload has returned), and go with the last. Whoever hands the bytes
  // over no longer changes them. Without an owner the bytes are copied: a
  // payload never points at bytes nobody keeps.
  Payload(std::shared_ptr<const void> owner, ByteSpan bytes);

  // The payload whose bytes are those of `parts` in order, each shared as it
  // is (no byte is copied). Empty parts are left out, and a part that is
  // itself made of parts gives its own parts; what is left of a single part
  // is that part, and of none an empty payload.
  static Payload Join(std::vector<Payload> parts);

  // The bytes as one span. Of a payload made of parts: the contiguous bytes
  // of all its parts, made on the first demand of any holder (once, whatever
  // the number of threads asking) and kept as long as the parts are.
  ByteSpan Span() const {
    if (joined_) [[unlikely]] return JoinedSpan();
    return base_ ? ByteSpan(base_ + off_, len_) : ByteSpan();
  }
  const std::uint8_t* data() const { return Span().data(); }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // A view of part of this payload, sharing the buffer (or the parts).
  Payload Slice(std::size_t offset, std::size_t length) const;
  // Copies the bytes from `offset` on into out (as many as fit, none past
  // the end) and gives their number. Reads a payload made of parts part by
  // part: it never makes the contiguous bytes.
  std::size_t CopyTo(std::size_t offset, std::span<std::uint8_t> out) const;
  Bytes ToBytes() const;
  // Writable bytes of this payload; copies the bytes first when they are
  // shared or not this payload's own (always for a payload made of parts).
  std::span<std::uint8_t> MutableSpan();
  // What keeps the underlying buffer alive (for a shared Bytes buffer: that
  // buffer; for a view: its owner; for a payload made of parts: the object
  // that holds them) and the view's offset in it.
  const std::shared_ptr<const void>& Buffer() const { return owner_; }
  std::size_t Offset() const { return off_; }

  // Whether the bytes are made of parts (Join).
  bool Joined() const { return joined_; }
  // The parts the bytes were joined from, whole (a slice of the payload
  // gives the same parts); empty for a payload not made of parts.
  std::span<const Payload> Parts() const;
  // Whether the contiguous bytes of a payload made of parts have been made
  // (by any of its holders); always false for any other payload.
  bool Flattened() const;

  bool operator==(const Payload& o) const;

 private:
  struct Joint;
  const Joint* joint() const;
  ByteSpan JoinedSpan() const;

  std::shared_ptr<const void> owner_;
  const std::uint8_t* base_ = nullptr;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
  // The buffer was made by this class (from moved-in bytes or a
  // PayloadBuffer, so it is not a const object), which lets MutableSpan
  // write into it when unshared.
  bool own_ = false;
  // owner_ is the Joint that holds the parts; off_ and len_ are offsets in
  // their bytes, and base_ is not used.
  bool joined_ = false;
};

class SimplePacket;
using Packets = std::vector<SimplePacket>;

// The operations every packet offers.
class Packet {
 public:
  virtual ~Packet() = default;
  // Decrypts header bytes 20..35 in place (no-op when not encrypted).
  virtual void DecryptHeader(const util::crypto::VelorinCrypto& cipher) = 0;
  // Decrypts the payload buffer in place; it keeps its padded length.
  virtual void DecryptPayload(const util::crypto::VelorinCrypto& cipher) = 0;
  // Splits the packet into fragments that fit maxPacketSize (0: no limit).
  virtual util::err::Result<Packets> Divide(std::uint32_t maxPacketSize) const = 0;
  // Sets the encrypted flag, encrypts the header tail and replaces the payload
  // by an encrypted, zero-padded copy.
  virtual util::err::Status Encrypt(const util::crypto::VelorinCrypto& cipher) = 0;
  virtual PacketHeader& GetHeader() = 0;
  virtual const PacketHeader& GetHeader() const = 0;
  virtual bool IsEncrypted() const = 0;
  // Appends the wire form (header, then the whole payload buffer).
  virtual util::err::Status Marshall(Bytes& out) const = 0;
  virtual void SetDeviceID(std::uint32_t id) = 0;
  virtual void SetSeqNO(std::uint16_t seq) = 0;
  // Reads the wire form: 36 header bytes, then, when PayloadSize is not 0,
  // every byte left as the payload.
  virtual util::err::Status Unmarshall(ByteSpan in) = 0;
};

// The one packet type. A value: copying it copies the header and shares the
// payload bytes.
class SimplePacket final : public Packet {
 public:
  SimplePacket() = default;
  SimplePacket(const PacketHeader& header, Payload payload) : Header(header), DummyPayload(std::move(payload)) {}

  // A request as command builders make it: Flag, SequenceNO and Index 0,
  // TotalNo 1, PayloadSize the payload's length.
  static SimplePacket New(std::uint32_t deviceID, std::uint16_t code, cmd::Command cmd, std::uint32_t param1,
                          std::uint32_t param2, Payload payload = {});

  void DecryptHeader(const util::crypto::VelorinCrypto& cipher) override;
  void DecryptPayload(const util::crypto::VelorinCrypto& cipher) override;
  // A packet that fits (or a maximum of 0) comes back as the only element.
  // Otherwise fragments of (maximum - 36) rounded down to 16 bytes, views
  // into this packet's payload; a maximum below 52 cannot be split and is
  // refused with an error.
  util::err::Result<Packets> Divide(std::uint32_t maxPacketSize) const override;
  util::err::Status Encrypt(const util::crypto::VelorinCrypto& cipher) override;
  PacketHeader& GetHeader() override { return Header; }
  const PacketHeader& GetHeader() const override { return Header; }
  bool IsEncrypted() const override { return Header.IsEncrypted(); }
  util::err::Status Marshall(Bytes& out) const override;
  void SetDeviceID(std::uint32_t id) override { Header.DeviceID = id; }
  void SetSeqNO(std::uint16_t seq) override { Header.SequenceNO = seq; }
  util::err::Status Unmarshall(ByteSpan in) override;

  // The payload as the receiver uses it: the first PayloadSize bytes of the
  // buffer (fewer when the buffer is shorter).
  ByteSpan Data() const;

  // The wire form in one step, appended to out, without changing this packet:
  // with a cipher, as Encrypt followed by Marshall would give it (the payload
  // is encrypted straight into out); without, as Marshall.
  util::err::Status AppendWire(Bytes& out, const util::crypto::VelorinCrypto* cipher) const;
  // The number of bytes AppendWire adds.
  std::size_t WireSize(bool encrypted) const;

  PacketHeader Header;
  Payload DummyPayload;
};

}  // namespace relvane::proto::packet
