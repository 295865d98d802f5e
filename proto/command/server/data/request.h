#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "proto/packet/packet.h"
#include "util/err/error.h"

// The requests a device sends when it leaves part of an authentication to
// the server side, as in-memory records. Each shares the bytes of the
// packet it came in; the records travel through the subscription queue to
// the one client that answers them.
namespace relvane::proto::command::server::data {

using packet::Payload;

enum class RequestType : std::uint8_t {
  None = 0,
  Verify = 1,
  Identify = 2,
  APB = 3,
  UserPhrase = 4,
};

// The first user identifier of an anti-passback request fills a fixed field.
inline constexpr std::size_t kUserIDSize = 32;

// A card (Param1 0) or a user identifier to verify.
struct VL2VerifyRequest {
  bool IsCard = false;
  std::uint8_t CardType = 0;  // low byte of Param2
  Payload Data;               // card bytes, or the user identifier ended by a zero byte
};

// A fingerprint template to identify.
struct VL2IdentifyRequest {
  std::uint32_t TemplateFormat = 0;
  Payload Data;
};

// A global anti-passback check of one user, or of two (IsDual).
struct VL2APBRequest {
  bool IsDual = false;
  Payload Data;  // at least kUserIDSize bytes; the second identifier follows the first field
};

// The phrase of one user.
struct VL2UserPhraseRequest {
  Payload UserID;
};

// One request with where it came from; exactly the record of its ReqType is set.
struct VL2ServerRequest {
  RequestType ReqType = RequestType::None;
  std::uint32_t DeviceID = 0;
  std::uint32_t SeqNO = 0;
  std::optional<VL2VerifyRequest> VerifyReq;
  std::optional<VL2IdentifyRequest> IdentifyReq;
  std::optional<VL2APBRequest> APBReq;
  std::optional<VL2UserPhraseRequest> UserPhraseReq;
};

// The request a packet carries: its data is the first PayloadSize bytes of
// the payload (the rest is the cipher's padding). Only DeviceID, SequenceNO,
// Command, Param1, Param2 and the payload are read; Flag and Code are not.
// Fails with "Server matching <command> is not supported" for any other
// command, and for an anti-passback request with fewer than 32 bytes.
util::err::Result<VL2ServerRequest> DecodeRequest(const packet::SimplePacket& p);

}  // namespace relvane::proto::command::server::data
