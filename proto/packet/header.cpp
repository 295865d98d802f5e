/*
 * Builds packet headers and converts them between the struct and the 36-byte wire form. Encrypting
 * and decrypting go through the wire form as well, since the cipher covers a range of bytes, not
 * fields.
 */
#include "proto/packet/header.h"

#include <cstring>

#include "util/crypto/crypto.h"

namespace relvane::proto::packet {

PacketHeader PacketHeader::Make(std::uint32_t deviceID, std::uint8_t flag, std::uint16_t seqNO, std::uint16_t index,
                                 std::uint16_t totalNo, std::uint32_t payloadSize, std::uint16_t code,
                                 cmd::Command cmd, std::uint32_t param1, std::uint32_t param2) {
  PacketHeader h;
  h.StartCode = kStartCode;
  h.Checksum = 0;
  h.DeviceID = deviceID;
  h.Flag = flag;
  h.Version = 0;
  h.SequenceNO = seqNO;
  h.Index = index;
  h.TotalNo = totalNo;
  h.PayloadSize = payloadSize;
  h.Code = code;
  h.Command = cmd;
  h.Param1 = param1;
  h.Param2 = param2;
  return h;
}

std::uint64_t PacketHeader::AlignedPaylodaSize() const {
  // Widened before rounding: when encrypted, 20 gives 32 and 32 stays 32, while 0xFFFFFFF1 gives
  // 0x100000000, which 32 bits would cut to 0.
  const std::uint64_t size = PayloadSize;
  if (IsEncrypted() && size % 16 != 0) return size + (16 - size % 16);
  return size;
}

void PacketHeader::Put(std::uint8_t* out) const { util::record::Store(out, *this); }

std::array<std::uint8_t, kHeaderSize> PacketHeader::Encode() const {
  std::array<std::uint8_t, kHeaderSize> out;
  Put(out.data());
  return out;
}

void PacketHeader::AppendTo(Bytes& out) const {
  std::size_t at = out.size();
  out.resize(at + kHeaderSize);
  Put(out.data() + at);
}

PacketHeader PacketHeader::Get(const std::uint8_t* in) { return util::record::Load<PacketHeader>(in); }

util::err::Result<PacketHeader> PacketHeader::Parse(ByteSpan in) {
  util::conv::ByteReader r(in);
  if (auto st = r.Need(kHeaderSize); !st) return std::unexpected(st.error());
  return Get(in.data());
}

// Afterwards the fields from PayloadSize to Param2 hold cipher text, so PayloadSize gives no
// usable length until DecryptTail. Flag lies in the clear part and is not set here.
util::err::Status PacketHeader::EncryptTail(const util::crypto::VelorinCrypto& cipher) {
  auto raw = Encode();
  auto tail = std::span<std::uint8_t>(raw).subspan(kHeaderClearSize);
  if (auto st = cipher.Encrypt(tail, tail); !st) return st;
  *this = Get(raw.data());
  return {};
}

util::err::Status PacketHeader::DecryptTail(const util::crypto::VelorinCrypto& cipher) {
  auto raw = Encode();
  // A failure returns before the struct is assigned, so the header keeps its old fields.
  if (auto st = cipher.DecryptInPlace(std::span<std::uint8_t>(raw).subspan(kHeaderClearSize)); !st) return st;
  *this = Get(raw.data());
  return {};
}

void SetSequenceNO(std::span<std::uint8_t, kHeaderSize> header, std::uint16_t seqNO) {
  // Low byte first: 0x1234 is stored as 0x34 at offset 14 and 0x12 at offset 15.
  header[kSequenceNOOffset] = static_cast<std::uint8_t>(seqNO & 0xFF);
  header[kSequenceNOOffset + 1] = static_cast<std::uint8_t>(seqNO >> 8);
}

}  // namespace relvane::proto::packet
