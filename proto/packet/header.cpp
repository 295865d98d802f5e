#include "proto/packet/header.h"

#include <cstring>

#include "util/crypto/crypto.h"

namespace relvane::proto::packet {
namespace {

inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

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
  const std::uint64_t size = PayloadSize;
  if (IsEncrypted() && size % 16 != 0) return size + (16 - size % 16);
  return size;
}

void PacketHeader::Put(std::uint8_t* out) const {
  std::memcpy(out, StartCode.data(), 4);
  Put32(out + 4, Checksum);
  Put32(out + 8, DeviceID);
  out[12] = Flag;
  out[13] = Version;
  Put16(out + 14, SequenceNO);
  Put16(out + 16, Index);
  Put16(out + 18, TotalNo);
  Put32(out + 20, PayloadSize);
  Put16(out + 24, Code);
  Put16(out + 26, static_cast<std::uint16_t>(Command));
  Put32(out + 28, Param1);
  Put32(out + 32, Param2);
}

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

PacketHeader PacketHeader::Get(const std::uint8_t* in) {
  PacketHeader h;
  std::memcpy(h.StartCode.data(), in, 4);
  h.Checksum = Get32(in + 4);
  h.DeviceID = Get32(in + 8);
  h.Flag = in[12];
  h.Version = in[13];
  h.SequenceNO = Get16(in + 14);
  h.Index = Get16(in + 16);
  h.TotalNo = Get16(in + 18);
  h.PayloadSize = Get32(in + 20);
  h.Code = Get16(in + 24);
  h.Command = static_cast<cmd::Command>(Get16(in + 26));
  h.Param1 = Get32(in + 28);
  h.Param2 = Get32(in + 32);
  return h;
}

util::err::Result<PacketHeader> PacketHeader::Parse(ByteSpan in) {
  util::conv::ByteReader r(in);
  if (auto st = r.Need(kHeaderSize); !st) return std::unexpected(st.error());
  return Get(in.data());
}

util::err::Status PacketHeader::EncryptTail(const util::crypto::VelorinCrypto& cipher) {
  auto raw = Encode();
  auto tail = std::span<std::uint8_t>(raw).subspan(kHeaderClearSize);
  if (auto st = cipher.Encrypt(tail, tail); !st) return st;
  *this = Get(raw.data());
  return {};
}

util::err::Status PacketHeader::DecryptTail(const util::crypto::VelorinCrypto& cipher) {
  auto raw = Encode();
  if (auto st = cipher.DecryptInPlace(std::span<std::uint8_t>(raw).subspan(kHeaderClearSize)); !st) return st;
  *this = Get(raw.data());
  return {};
}

Bytes PayloadHeader::Encode() const {
  util::conv::ByteWriter w(kSize);
  EncodeTo(w);
  return w.Take();
}

util::err::Result<PayloadHeader> PayloadHeader::Decode(util::conv::ByteReader& r) {
  if (auto st = r.Need(kSize); !st) return std::unexpected(st.error());
  PayloadHeader h;
  h.Mask = *r.U32();
  h.Size = *r.U32();
  return h;
}

util::err::Result<PayloadHeader> PayloadHeader::Decode(ByteSpan in) {
  util::conv::ByteReader r(in);
  return Decode(r);
}

std::string HeaderString(const PacketHeader& h, bool withNames) {
  auto name = [&](const char* n) { return withNames ? std::string_view(n) : std::string_view(); };
  return fmt::format(
      "{{{}[{} {} {} {}] {}{} {}{} {}{} {}{} {}{} {}{} {}{} {}{} {}{} {}{} {}{} {}{}}}", name("StartCode:"),
      h.StartCode[0], h.StartCode[1], h.StartCode[2], h.StartCode[3], name("Checksum:"), h.Checksum,
      name("DeviceID:"), h.DeviceID, name("Flag:"), h.Flag, name("Version:"), h.Version, name("SequenceNO:"),
      h.SequenceNO, name("Index:"), h.Index, name("TotalNo:"), h.TotalNo, name("PayloadSize:"), h.PayloadSize,
      name("Code:"), h.Code, name("Command:"), h.Command, name("Param1:"), h.Param1, name("Param2:"), h.Param2);
}

}  // namespace relvane::proto::packet
