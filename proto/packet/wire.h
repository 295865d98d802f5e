#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "proto/packet/packet.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

namespace relvane::util::crypto {
class VelorinCrypto;
}

namespace relvane::proto::packet {

// The wire bytes of one packet as a link writes them, made a piece at a time
// as the writer reaches them: the packet divided to the device's maximum
// packet size (as SimplePacket::Divide divides it), each fragment's header
// with its sequence number, and its payload, both encrypted with the link's
// cipher when it has one (as SimplePacket::AppendWire writes them).
//
// It holds the packet's header and a share of its payload, never a copy:
// one request sent to a thousand devices is held once, and each link keeps
// of its own only where its writer stands (a fragment, an offset and the
// cipher block its chain goes on from). What a writer made and the socket
// did not take is made again the next time, byte for byte the same, so a
// writer that waits for its socket holds none of the packet's wire bytes.
//
// A payload made of parts (Payload::Join) is read part by part: the cursor
// gathers the bytes of the range it makes into the writer's scratch and
// encrypts them there, so no link ever needs such a payload in one piece.
//
// Not thread-safe: one writer at a time (a link's strand).
class WireCursor {
 public:
  WireCursor() = default;

  // The cursor of `packet` divided to `maxPacketSize` (0: not divided),
  // encrypted with `cipher` when it is given. Fails as Divide fails (a
  // maximum that cannot be split).
  static util::err::Result<WireCursor> Make(const SimplePacket& packet, std::uint32_t maxPacketSize,
                                            std::shared_ptr<const util::crypto::VelorinCrypto> cipher);

  // Every fragment's header carries this number (only its clear part
  // changes).
  void SetSequenceNO(std::uint16_t seq) { header_.SequenceNO = seq; }
  std::uint16_t SequenceNO() const { return header_.SequenceNO; }

  // All the packet's wire bytes, and how many of them have been taken.
  std::size_t Size() const { return size_; }
  std::size_t Taken() const { return taken_; }
  bool Done() const { return taken_ == size_; }
  bool Begun() const { return taken_ != 0; }
  std::size_t Fragments() const { return fragments_; }
  // The fragment the next byte belongs to (Fragments() once done).
  std::size_t Fragment() const { return frag_; }
  // The wire size of fragment i.
  std::size_t FragmentSize(std::size_t i) const;

  // Makes the next bytes (at most scratch.size()) into scratch and offers
  // them to `take`, which writes what it can and gives the number of bytes
  // it took (at most those offered; 0 when it could take none), or an error.
  // The cursor then stands after what was taken. Gives that number.
  template <typename Take>
  util::err::Result<std::size_t> Offer(std::span<std::uint8_t> scratch, Take&& take) {
    auto made = MakeInto(scratch);
    if (!made) return made;
    util::err::Result<std::size_t> took = take(util::conv::ByteSpan(scratch.data(), *made));
    if (!took) return took;
    if (*took > *made) return util::err::Fail(util::err::Errorf("A writer took {} bytes of {}", *took, *made));
    Advance(*took, scratch.data());
    return *took;
  }

  // Lets go of the packet (its payload share); nothing can be made after.
  void Release();

 private:
  struct Frag {
    PacketHeader header;
    std::size_t at;    // where the fragment's payload begins in the packet's
    std::size_t size;  // its payload bytes
    // Those bytes when the payload is one span; null when it is made of
    // parts (read with Read).
    const std::uint8_t* direct;
    bool encrypted;  // the payload is encrypted on the wire
    std::size_t payloadWire;
  };
  Frag FragAt(std::size_t i) const;
  // Copies n payload bytes of a fragment, from its payload offset p on.
  void Read(const Frag& f, std::size_t p, std::uint8_t* out, std::size_t n) const;
  // The 36 header bytes of a fragment as they go on the wire.
  util::err::Status PutHeader(const Frag& f, std::uint8_t* out) const;
  util::err::Result<std::size_t> MakeInto(std::span<std::uint8_t> out);
  // Encrypts block `k` of a fragment's payload (zero-filled past its end)
  // into out, chained to prev (null: the chain's start).
  util::err::Status EncryptBlock(const Frag& f, std::size_t k, const std::uint8_t* prev, std::uint8_t* out) const;
  void Advance(std::size_t n, const std::uint8_t* made);

  PacketHeader header_;
  Payload payload_;
  std::shared_ptr<const util::crypto::VelorinCrypto> cipher_;
  // The payload bytes of each fragment but the last (0: not divided).
  std::size_t chunk_ = 0;
  std::size_t fragments_ = 0;
  std::size_t size_ = 0;
  std::size_t taken_ = 0;

  // Where the writer stands: fragment, offset in its wire bytes, and the
  // cipher block that comes before the payload block the offset lies in
  // (meaningful past the payload's first block).
  std::size_t frag_ = 0;
  std::size_t off_ = 0;
  std::array<std::uint8_t, 16> chain_{};

  // Of the last MakeInto: the cipher block it began inside of (made whole
  // here, only its tail copied out), for an Advance that ends in the next.
  std::array<std::uint8_t, 16> first_{};
  bool firstPartial_ = false;
};

}  // namespace relvane::proto::packet
