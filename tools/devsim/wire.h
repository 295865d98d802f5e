#pragma once

// Byte-level packet handling as a device does it: framing by start code,
// the 36-byte header, encryption of the header tail and payload, splitting
// into fragments. The simulator and the scripted gateway peers of its tests
// both use these helpers; nothing here knows about sockets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/conv/bytes.h"
#include "util/err/error.h"

namespace relvane::tools::devsim {

using Bytes = util::conv::Bytes;
using ByteSpan = util::conv::ByteSpan;

inline constexpr std::size_t kHeaderSize = 36;
inline constexpr std::size_t kHandshakeSize = 68;
inline constexpr std::array<std::uint8_t, 4> kStartCode{0x7B, 0x7B, 0x3C, 0x3C};

// Header flag bits.
inline constexpr std::uint8_t kFlagEncrypted = 0x1;
inline constexpr std::uint8_t kFlagResponse = 0x2;
inline constexpr std::uint8_t kFlagMore = 0x4;

// Result codes a device puts into a reply header.
inline constexpr std::uint16_t kCodeSuccess = 0;
inline constexpr std::uint16_t kCodeAck = 1;
inline constexpr std::uint16_t kCodeNotSupported = 0x100;
inline constexpr std::uint16_t kCodeInvalidParam = 0x101;

// Command codes the simulator knows.
namespace cmd {
inline constexpr std::uint16_t kHandshake = 0x10;
inline constexpr std::uint16_t kKeepAlive = 0x11;
inline constexpr std::uint16_t kGetHashKey = 0x17;
inline constexpr std::uint16_t kSetHashKey = 0x18;
inline constexpr std::uint16_t kSetConfig = 0x100;
inline constexpr std::uint16_t kGetConfig = 0x101;
inline constexpr std::uint16_t kResetConfig = 0x102;
inline constexpr std::uint16_t kResetConfigEx = 0x105;
inline constexpr std::uint16_t kSetConfigEx = 0x106;
inline constexpr std::uint16_t kGetConfigEx = 0x107;
inline constexpr std::uint16_t kGetCapability = 0x122;
inline constexpr std::uint16_t kUpdateFirmware = 0x123;
inline constexpr std::uint16_t kFactoryReset = 0x124;
inline constexpr std::uint16_t kResetDatabase = 0x125;
inline constexpr std::uint16_t kReboot = 0x126;
inline constexpr std::uint16_t kSetTime = 0x127;
inline constexpr std::uint16_t kGetTime = 0x128;
inline constexpr std::uint16_t kUpdateResource = 0x130;
inline constexpr std::uint16_t kLockDevice = 0x131;
inline constexpr std::uint16_t kUnlockDevice = 0x132;
inline constexpr std::uint16_t kUdpDiscover = 0x1000;
inline constexpr std::uint16_t kUdpGetConfig = 0x1001;
inline constexpr std::uint16_t kUdpSetConfig = 0x1002;
inline constexpr std::uint16_t kNotifyEvent = 0x2000;
inline constexpr std::uint16_t kServerVerify = 0x2010;
inline constexpr std::uint16_t kServerIdentify = 0x2011;
inline constexpr std::uint16_t kCheckAPBViolation = 0x2012;
inline constexpr std::uint16_t kQueryUserPhrase = 0x2014;
inline constexpr std::uint16_t kSetRootCA = 0x9002;
inline constexpr std::uint16_t kDelRootCA = 0x9005;
}  // namespace cmd

// The 36-byte packet header, fields in wire order.
struct Header {
  std::array<std::uint8_t, 4> StartCode = kStartCode;
  std::uint32_t Checksum = 0;
  std::uint32_t DeviceID = 0;
  std::uint8_t Flag = 0;
  std::uint8_t Version = 0;
  std::uint16_t SequenceNO = 0;
  std::uint16_t Index = 0;
  std::uint16_t TotalNo = 1;
  std::uint32_t PayloadSize = 0;
  std::uint16_t Code = 0;
  std::uint16_t Command = 0;
  std::uint32_t Param1 = 0;
  std::uint32_t Param2 = 0;

  bool IsEncrypted() const { return (Flag & kFlagEncrypted) != 0; }
  bool IsResponse() const { return (Flag & kFlagResponse) != 0; }
  bool HasMore() const { return (Flag & kFlagMore) != 0; }
  bool IsAck() const { return Code == kCodeAck; }
  // Payload bytes that follow the header on the wire.
  std::size_t WirePayloadSize() const;

  std::array<std::uint8_t, kHeaderSize> Encode() const;
  static Header Decode(std::span<const std::uint8_t, kHeaderSize> bytes);
  bool operator==(const Header&) const = default;
};

std::string FormatHeader(const Header& h);

// The 68-byte handshake record both ends send.
struct HandshakeRecord {
  std::uint32_t MaxPacketSize = 0;
  std::array<std::uint8_t, 32> Key{};
  std::uint8_t DualIDSupported = 0;
  std::uint8_t UseAlphanumericID = 0;
  std::uint8_t CredentialKeySupported = 0;
  std::uint8_t CredentialKeyRequired = 0;
  std::uint8_t DiscoverySession = 0;
  std::uint8_t GDPRSupport = 0;
  std::array<std::uint8_t, 26> Reserved{};

  Bytes Encode() const;
  // A record shorter than 68 bytes reads as all zero, as the gateway does.
  static HandshakeRecord Decode(ByteSpan bytes);
  bool operator==(const HandshakeRecord&) const = default;
};

// The per-connection packet cipher, keyed from the 32-byte session key the
// gateway sends in its handshake record. Read-only once made.
class Cipher {
 public:
  virtual ~Cipher() = default;
  // Both take a buffer whose length is a multiple of 16.
  virtual void EncryptInPlace(std::span<std::uint8_t> buf) const = 0;
  virtual void DecryptInPlace(std::span<std::uint8_t> buf) const = 0;
};
std::shared_ptr<const Cipher> MakeCipher(ByteSpan sessionKey);

// One packet as read from or written to the wire, decrypted.
struct Packet {
  Header header;
  Bytes payload;  // PayloadSize bytes, padding removed
};

// Wire bytes of one packet. With a cipher the encrypted flag is set and the
// header tail and the zero-padded payload are encrypted.
Bytes EncodePacket(Header header, ByteSpan payload, const Cipher* cipher);

// Splits a payload as the protocol does for a peer's maximum packet size:
// chunks of (max - 36) rounded down to 16, every fragment but the last with
// the more-fragments flag, the same sequence number on all, Index counting up.
// A maximum of 0, or one that leaves no room for a 16-byte chunk, sends the
// packet whole.
std::vector<Bytes> EncodeFragments(Header header, ByteSpan payload, std::uint32_t maxPacketSize,
                                   const Cipher* cipher);

// Reassembles packets from a byte stream: skips bytes in front of a start
// code, keeps every byte read past a packet for the next one.
class FrameReader {
 public:
  explicit FrameReader(std::size_t initialCapacity = 512, std::size_t maxPayload = 64u << 20)
      : buf_(initialCapacity), maxPayload_(maxPayload) {}

  // Room to read into: at least minFree bytes, more when a known packet
  // needs them. Follow with Commit of the bytes actually read.
  std::span<std::uint8_t> Prepare(std::size_t minFree = 256);
  void Commit(std::size_t n) { len_ += n; }
  void Feed(ByteSpan bytes);

  // The next whole packet, decrypted with the cipher when it is flagged
  // encrypted; none when more bytes are needed. Fails when a header
  // announces more than the payload limit.
  util::err::Result<std::optional<Packet>> Next(const Cipher* cipher);

  // Bytes dropped in front of start codes so far.
  std::size_t Skipped() const { return skipped_; }
  std::size_t Buffered() const { return len_; }
  std::size_t Capacity() const { return buf_.size(); }
  // Gives back memory after a large packet.
  void Shrink(std::size_t keep = 512);

 private:
  void Consume(std::size_t n);
  std::vector<std::uint8_t> buf_;
  std::size_t len_ = 0;
  std::size_t need_ = 0;
  std::size_t maxPayload_;
  std::size_t skipped_ = 0;
};

// Joins a packet with the fragments that follow it under one sequence number.
class Reassembler {
 public:
  struct Joined {
    Header header;                 // the first fragment's header
    Bytes payload;                 // all fragments' payloads joined
    std::vector<Header> fragments; // every fragment's header, in order
  };
  // A whole packet once its last fragment has arrived.
  std::optional<Joined> Add(Packet p);
  bool Pending() const { return !partial_.empty(); }

 private:
  std::vector<Joined> partial_;
};

}  // namespace relvane::tools::devsim
