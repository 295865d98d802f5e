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

#include "proto/packet/cmd/cmd.h"
#include "proto/packet/handshake.h"
#include "proto/packet/header.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

namespace relvane::tools::devsim {

using Bytes = util::conv::Bytes;
using ByteSpan = util::conv::ByteSpan;

using proto::packet::kCodeAck;
using proto::packet::kCodeSuccess;
using proto::packet::kFlagEncrypted;
using proto::packet::kFlagResponse;
using proto::packet::kHeaderSize;
using proto::packet::kStartCode;
inline constexpr std::uint8_t kFlagMore = proto::packet::kFlagMorePacket;
inline constexpr std::size_t kHandshakeSize = proto::packet::VL2Handshake::kSize;

// Device result codes a reply header carries.
inline constexpr std::uint16_t kCodeBusy = 0x2;
inline constexpr std::uint16_t kCodeNotSupported = 0x100;
inline constexpr std::uint16_t kCodeInvalidParam = 0x101;

// Command codes the simulator knows.
namespace cmd {
using proto::packet::cmd::Command;
inline constexpr Command kHandshake = proto::packet::cmd::VL2_CMD_HANDSHAKE;
inline constexpr Command kKeepAlive = proto::packet::cmd::VL2_CMD_KEEP_ALIVE;
inline constexpr Command kGetHashKey = proto::packet::cmd::VL2_CMD_GET_HASH_KEY;
inline constexpr Command kSetHashKey = proto::packet::cmd::VL2_CMD_SET_HASH_KEY;
inline constexpr Command kSetConfig = proto::packet::cmd::VL2_CMD_SET_CONFIG;
inline constexpr Command kGetConfig = proto::packet::cmd::VL2_CMD_GET_CONFIG;
inline constexpr Command kResetConfig = proto::packet::cmd::VL2_CMD_RESET_CONFIG;
inline constexpr Command kResetConfigEx = proto::packet::cmd::VL2_CMD_RESET_CONFIG_EX;
inline constexpr Command kSetConfigEx = proto::packet::cmd::VL2_CMD_SET_CONFIG_EX;
inline constexpr Command kGetConfigEx = proto::packet::cmd::VL2_CMD_GET_CONFIG_EX;
inline constexpr Command kGetCapability = static_cast<Command>(0x0122);  // has no name in the table
inline constexpr Command kUpdateFirmware = proto::packet::cmd::VL2_CMD_UPDATE_FIRMWARE;
inline constexpr Command kFactoryReset = proto::packet::cmd::VL2_CMD_FACTORY_RESET;
inline constexpr Command kResetDatabase = proto::packet::cmd::VL2_CMD_RESET_DATABASE;
inline constexpr Command kReboot = proto::packet::cmd::VL2_CMD_REBOOT_DEVICE;
inline constexpr Command kSetTime = proto::packet::cmd::VL2_CMD_SET_TIME;
inline constexpr Command kGetTime = proto::packet::cmd::VL2_CMD_GET_TIME;
inline constexpr Command kUpdateResource = proto::packet::cmd::VL2_CMD_UPDATE_RESOURCE;
inline constexpr Command kLockDevice = proto::packet::cmd::VL2_CMD_LOCK_DEVICE;
inline constexpr Command kUnlockDevice = proto::packet::cmd::VL2_CMD_UNLOCK_DEVICE;
inline constexpr Command kUdpDiscover = proto::packet::cmd::VL2_CMD_UDP_DISCOVER;
inline constexpr Command kUdpGetConfig = proto::packet::cmd::VL2_CMD_UDP_GET_CONFIG;
inline constexpr Command kUdpSetConfig = proto::packet::cmd::VL2_CMD_UDP_SET_CONFIG;
inline constexpr Command kNotifyEvent = proto::packet::cmd::VL2_CMD_NOTIFY_EVENT;
inline constexpr Command kServerVerify = proto::packet::cmd::VL2_CMD_SERVER_VERIFY;
inline constexpr Command kServerIdentify = proto::packet::cmd::VL2_CMD_SERVER_IDENTIFY;
inline constexpr Command kCheckAPBViolation = proto::packet::cmd::VL2_CMD_CHECK_APB_VIOLATION;
inline constexpr Command kQueryUserPhrase = proto::packet::cmd::VL2_CMD_QUERY_USER_PHRASE;
inline constexpr Command kSetRootCA = proto::packet::cmd::VL2_CMD_SET_ROOT_CA;
inline constexpr Command kDelRootCA = proto::packet::cmd::VL2_CMD_DEL_ROOT_CA_CERT;
}  // namespace cmd

// The packet header and handshake record are the shared byte-level types.
using Header = proto::packet::PacketHeader;
using HandshakeRecord = proto::packet::VL2Handshake;

// The handshake record of a payload; a payload shorter than 68 bytes reads
// as an all-zero record, as the gateway reads it.
HandshakeRecord DecodeHandshake(ByteSpan payload);

// A header for a packet of the device's: start code, TotalNo 1.
Header MakeHeader(std::uint32_t deviceID, cmd::Command command, std::uint16_t seq = 0);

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

// Wire bytes of one packet; PayloadSize is set to the payload's length. With a cipher the encrypted flag is set and the
// header tail and the zero-padded payload are encrypted.
Bytes EncodePacket(Header header, ByteSpan payload, const Cipher* cipher);

// Wire bytes of a lone header exactly as given (PayloadSize untouched, no
// payload after it), its tail encrypted with the cipher when there is one:
// the header of a device that lies about its payload.
Bytes EncodeHeaderOnly(Header header, const Cipher* cipher);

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
  std::uint8_t* Data() { return buf_.data() + start_; }
  // The unread bytes are buf_[start_, start_ + len_): a packet taken off
  // the front only moves start_, so a read that brought many packets is
  // not moved once per packet; they move to the front when room is made.
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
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
  explicit Reassembler(std::size_t maxJoined = 256u << 20) : maxJoined_(maxJoined) {}
  // A whole packet once its last fragment has arrived; fails when the joined
  // payload would pass the limit.
  util::err::Result<std::optional<Joined>> Add(Packet p);
  bool Pending() const { return !partial_.empty(); }

 private:
  std::vector<Joined> partial_;
  std::size_t maxJoined_;
};

}  // namespace relvane::tools::devsim
