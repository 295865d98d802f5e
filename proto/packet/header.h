#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "util/conv/value_format.h"
#include "proto/packet/cmd/cmd.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"
#include "util/record/record.h"

namespace relvane::util::crypto {
class VelorinCrypto;
}

namespace relvane::proto::packet {

using util::conv::Bytes;
using util::conv::ByteSpan;

inline constexpr std::size_t kHeaderSize = 36;
// Bytes 20..35 of the header (one cipher block) are encrypted on the wire
// when the encrypted flag is set; bytes 0..19 always travel in clear.
inline constexpr std::size_t kHeaderClearSize = 20;
inline constexpr std::size_t kHeaderTailSize = kHeaderSize - kHeaderClearSize;
inline constexpr std::array<std::uint8_t, 4> kStartCode{0x7B, 0x7B, 0x3C, 0x3C};  // "{{<<"

inline constexpr std::uint8_t kFlagEncrypted = 0x01;
inline constexpr std::uint8_t kFlagResponse = 0x02;
inline constexpr std::uint8_t kFlagMorePacket = 0x04;

// Result codes a reply carries in Code besides the device result codes.
inline constexpr std::uint16_t kCodeSuccess = 0;
inline constexpr std::uint16_t kCodeAck = 1;

// The smallest device maximum at which a packet can be split: one header and
// one 16-byte block.
inline constexpr std::uint32_t kMinDividePacketSize = kHeaderSize + 16;

// The 36-byte packet header, little-endian, no gaps.
struct PacketHeader {
  std::array<std::uint8_t, 4> StartCode = kStartCode;
  std::uint32_t Checksum = 0;
  std::uint32_t DeviceID = 0;
  std::uint8_t Flag = 0;
  std::uint8_t Version = 0;
  std::uint16_t SequenceNO = 0;
  std::uint16_t Index = 0;
  std::uint16_t TotalNo = 0;
  std::uint32_t PayloadSize = 0;
  std::uint16_t Code = 0;
  cmd::Command Command{};
  std::uint32_t Param1 = 0;
  std::uint32_t Param2 = 0;

  static constexpr std::size_t kSize = kHeaderSize;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = PacketHeader;
    return FieldList{Field("StartCode", &R::StartCode),     Field("Checksum", &R::Checksum),
                      Field("DeviceID", &R::DeviceID),       Field("Flag", &R::Flag),
                      Field("Version", &R::Version),         Field("SequenceNO", &R::SequenceNO),
                      Field("Index", &R::Index),             Field("TotalNo", &R::TotalNo),
                      Field("PayloadSize", &R::PayloadSize), Field("Code", &R::Code),
                      Field("Command", &R::Command),         Field("Param1", &R::Param1),
                      Field("Param2", &R::Param2)};
  }

  // Fills the given fields; start code "{{<<", checksum 0 and version 0.
  static PacketHeader Make(std::uint32_t deviceID, std::uint8_t flag, std::uint16_t seqNO, std::uint16_t index,
                           std::uint16_t totalNo, std::uint32_t payloadSize, std::uint16_t code,
                           cmd::Command cmd, std::uint32_t param1, std::uint32_t param2);

  bool IsEncrypted() const { return (Flag & kFlagEncrypted) != 0; }
  bool IsResponse() const { return (Flag & kFlagResponse) != 0; }
  bool HasMorePacket() const { return (Flag & kFlagMorePacket) != 0; }
  bool IsAck() const { return Code == kCodeAck; }
  // The number of payload bytes that follow the header on the wire:
  // PayloadSize, rounded up to a multiple of 16 when the packet is encrypted.
  // 64-bit: an encrypted PayloadSize above 0xFFFFFFF0 rounds up past what 32
  // bits hold.
  std::uint64_t AlignedPaylodaSize() const;

  // The wire form. Put writes exactly 36 bytes at out.
  void Put(std::uint8_t* out) const;
  std::array<std::uint8_t, kHeaderSize> Encode() const;
  void AppendTo(Bytes& out) const;
  // Reads a header from exactly 36 bytes (no check of the start code).
  static PacketHeader Get(const std::uint8_t* in);
  static PacketHeader Decode(std::span<const std::uint8_t, kHeaderSize> in) { return Get(in.data()); }
  // Reads a header from the first 36 bytes of in; "EOF" or "unexpected EOF"
  // when there are fewer.
  static util::err::Result<PacketHeader> Parse(ByteSpan in);

  // Encrypts or decrypts bytes 20..35 in place, each with a fresh chain.
  util::err::Status EncryptTail(const util::crypto::VelorinCrypto& cipher);
  util::err::Status DecryptTail(const util::crypto::VelorinCrypto& cipher);

  bool operator==(const PacketHeader&) const = default;
};

// The 8-byte frame of a part of a multi-part payload.
struct PayloadHeader {
  static constexpr std::size_t kSize = 8;
  std::uint32_t Mask = 0;
  std::uint32_t Size = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Mask", &PayloadHeader::Mask), Field("Size", &PayloadHeader::Size)};
  }
  bool operator==(const PayloadHeader&) const = default;
};

// Where SequenceNO sits in the wire form: in the clear part, so an encoded
// (and possibly encrypted) packet can be renumbered without being encoded again.
inline constexpr std::size_t kSequenceNOOffset = 14;
static_assert(kSequenceNOOffset + sizeof(std::uint16_t) <= kHeaderClearSize);

// Sets SequenceNO in an encoded header, leaving every other byte as it is.
void SetSequenceNO(std::span<std::uint8_t, kHeaderSize> header, std::uint16_t seqNO);

// Every record of this file, for the golden table and the fuzz target.
using HeaderRecords = util::record::List<PacketHeader, PayloadHeader>;

}  // namespace relvane::proto::packet
