/*
 * Turns a received packet into a typed server request by switching on its command; the header
 * parameters become fields and the payload slice moves into the one record that matches ReqType.
 */
#include "proto/command/server/data/request.h"

#include <fmt/format.h>

#include "proto/packet/cmd/cmd.h"

namespace relvane::proto::command::server::data {

namespace cmd = packet::cmd;

util::err::Result<VL2ServerRequest> DecodeRequest(const packet::SimplePacket& p) {
  const auto& h = p.Header;
  // Never more than the buffer holds, whatever PayloadSize claims.
  Payload data = p.DummyPayload.Slice(0, p.Data().size());
  // Set for all kinds alike, so that an answer can later be matched by device and sequence number.
  VL2ServerRequest r{.DeviceID = h.DeviceID, .SeqNO = h.SequenceNO};
  switch (h.Command) {
    case cmd::VL2_CMD_SERVER_VERIFY:
      r.ReqType = RequestType::Verify;
      r.VerifyReq = VL2VerifyRequest{
          .IsCard = h.Param1 == 0, .CardType = static_cast<std::uint8_t>(h.Param2 & 0xFF), .Data = std::move(data)};
      return r;
    case cmd::VL2_CMD_SERVER_IDENTIFY:
      r.ReqType = RequestType::Identify;
      r.IdentifyReq = VL2IdentifyRequest{.TemplateFormat = h.Param1, .Data = std::move(data)};
      return r;
    case cmd::VL2_CMD_CHECK_APB_VIOLATION:
      // Tested before data is moved away. With a minimum of 32, a payload of 31 bytes fails and
      // one of 32 passes.
      if (data.size() < kUserIDSize)
        return util::err::Fail(
            fmt::format("APB request has {} bytes of data, at least {} are needed", data.size(), kUserIDSize));
      r.ReqType = RequestType::APB;
      // Any Param2 other than 1 counts as a single-user check.
      r.APBReq = VL2APBRequest{.IsDual = h.Param2 == 1, .Data = std::move(data)};
      return r;
    case cmd::VL2_CMD_QUERY_USER_PHRASE:
      r.ReqType = RequestType::UserPhrase;
      r.UserPhraseReq = VL2UserPhraseRequest{.UserID = std::move(data)};
      return r;
    default:
      return util::err::Fail(fmt::format("Server matching {} is not supported", h.Command));
  }
}

}  // namespace relvane::proto::command::server::data
