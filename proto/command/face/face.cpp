/*
 * Builds the packets for scanning, normalising and extracting faces and for changing
 * authentication groups, sends them through the async handler and decodes the replies. Commands
 * that return data go through Data(), which wraps and logs a failed exchange; the callers then log
 * only their own decode failures, so no error is logged twice here. Group changes pass the
 * exchange's status straight back. The forms for many devices reuse the same packet builders with
 * device ID 0 and fan the request out over the connection table.
 */
#include "proto/command/face/face.h"

#include "proto/command/timeouts.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/settings/settings.h"
#include "util/log/log.h"

namespace relvane::proto::command::face {

using packet::Payload;
using packet::SimplePacket;
using util::err::Fail;
using util::err::Result;
using util::err::Status;
namespace cmd = packet::cmd;
namespace rec = util::record;

namespace {

// Face image normalisation has no name in the command table.
constexpr cmd::Command kNormalizeFace = static_cast<cmd::Command>(0x1A2);

// Time limit for both scan commands, which wait for a face to be presented; the others use
// CmdTimeout(). It is read from the settings at each call, not kept here.
std::int64_t FaceInputTimeout() { return settings::GetTimeoutConfig().FaceInputCmdTimeout; }

// Logs the error on the connection's log and hands it back, so a failing path can log and return
// in one expression.
util::err::Error Logged(const Conn& conn, util::err::Error e) {
  conn->Log().Failure(e);
  return e;
}

// Records of this size sit on the heap, never on a thread's stack.
template <typename R>
Result<std::unique_ptr<R>> DecodeLarge(util::conv::ByteSpan payload, const char* context) {
  // The record is built in place on the heap and filled through a reference: a VL2Face alone takes
  // 8 + 16384 + 30 * 3008 = 106632 bytes. On a decode error the pointer frees it, so a half-filled
  // record never reaches the caller.
  auto out = std::make_unique<R>();
  util::conv::ByteReader r(payload);
  if (auto st = rec::DecodeFrom(r, *out); !st) return Fail(context, st.error());
  return out;
}

}  // namespace

namespace request {

SimplePacket Scan(std::uint32_t id, std::uint8_t enrollThreshold) {
  return SimplePacket::New(id, 0, cmd::VL2_CMD_SCAN_FACE, enrollThreshold, 0);
}

SimplePacket Normalize(std::uint32_t id, const Payload& image) {
  return SimplePacket::New(id, 0, kNormalizeFace, 0, 0, image);
}

// The image bytes go out unchanged either way; only the second argument of New tells the device
// whether they are already warped.
SimplePacket Extract(std::uint32_t id, const Payload& image, bool isWarped) {
  return SimplePacket::New(id, isWarped ? 1 : 0, cmd::VL2_CMD_EXTRACT_FACE_TEMPLATE, 0, 0, image);
}

SimplePacket GetAuthGroup(std::uint32_t id) { return SimplePacket::New(id, 1, cmd::VL2_CMD_GET_AUTH_GROUP, 0, 0); }

SimplePacket AddAuthGroup(std::uint32_t id, const AuthGroups& groups) {
  // The writer is sized for the whole list, so 3 groups take 3 * 180 = 540 bytes. The number of
  // groups travels beside them as a packet parameter and must match what is encoded.
  util::conv::ByteWriter w(groups.size() * data::VL2AuthGroup::kSize);
  rec::EncodeItems<data::VL2AuthGroup>(w, groups);
  return SimplePacket::New(id, 0, cmd::VL2_CMD_SET_AUTH_GROUP, static_cast<std::uint32_t>(groups.size()), 0,
                           Payload(w.Take()));
}

SimplePacket DeleteAuthGroup(std::uint32_t id, const GroupIDs* ids) {
  // A null pointer and an empty list must stay distinct. Null sends 1 as the second argument of
  // New and no payload, which deletes all groups; an empty list sends 0 there with a count of 0.
  // Treating empty as null would wipe every group.
  if (!ids) {
    auto p = SimplePacket::New(id, 1, cmd::VL2_CMD_DEL_AUTH_GROUP, 0, 0);
    // Set after New, because the delete-all form carries a total of 0 in its header.
    p.Header.TotalNo = 0;
    return p;
  }
  // Four bytes for each ID: the list {7, 9} gives a count of 2 and a payload of 8 bytes.
  util::conv::ByteWriter w(ids->size() * 4);
  for (auto g : *ids) w.U32(g);
  return SimplePacket::New(id, 0, cmd::VL2_CMD_DEL_AUTH_GROUP, static_cast<std::uint32_t>(ids->size()), 0,
                           Payload(w.Take()));
}

}  // namespace request

Result<std::unique_ptr<data::VL2Face>> DecodeFace(util::conv::ByteSpan payload) {
  return DecodeLarge<data::VL2Face>(payload, "Invalid face data");
}

Result<std::unique_ptr<data::VL2FaceEx>> DecodeFaceEx(util::conv::ByteSpan payload) {
  return DecodeLarge<data::VL2FaceEx>(payload, "Invalid face R8 data");
}

Result<AuthGroups> DecodeAuthGroups(util::conv::ByteSpan payload) {
  constexpr std::size_t kGroup = data::VL2AuthGroup::kSize;
  // The group count comes from the payload length alone, rounded up. 360 bytes give 2 groups; 200
  // bytes also give (200 + 179) / 180 = 2, and the second read fails with only 20 bytes left. An
  // empty payload gives 0 groups and an empty list, not an error.
  util::conv::ByteReader r(payload);
  // A partial last group is counted, so the read of it fails.
  auto groups = rec::DecodeItems<data::VL2AuthGroup>(r, (payload.size() + kGroup - 1) / kGroup);
  if (!groups) return Fail("Invalid auth group", groups.error());
  return std::move(*groups);
}

// ---------------------------------------------------------------- single device

Result<util::conv::Bytes> DefaultFaceHandler::Data(const Conn& conn, const SimplePacket& req, std::int64_t timeoutMs,
                                                   const char* context) {
  // The reply is local, so its joined bytes are moved out instead of copied. Callers must not log
  // the returned error again.
  auto reply = asyncHandler_.HandleData(conn, req, timeoutMs);
  if (!reply) return Fail(Logged(conn, util::err::Wrap(context, reply.error())));
  return std::move(reply->Data);
}

Result<std::unique_ptr<data::VL2Face>> DefaultFaceHandler::Scan(const Conn& conn, std::uint32_t id,
                                                                std::uint8_t enrollThreshold) {
  auto payload = Data(conn, request::Scan(id, enrollThreshold), FaceInputTimeout(), "Cannot scan face");
  if (!payload) return Fail(payload.error());
  // The payload stays alive in this function while the decoder reads it through a span; the
  // decoded record owns its own storage.
  auto face = DecodeFace(*payload);
  if (!face) return Fail(Logged(conn, face.error()));
  return face;
}

Result<std::unique_ptr<data::VL2FaceEx>> DefaultFaceHandler::ScanEx(const Conn& conn, std::uint32_t id,
                                                                    std::uint8_t enrollThreshold) {
  // Sends the same request as Scan; only the expected reply layout and the error texts differ, so
  // the caller must pick the method that fits the device.
  auto payload = Data(conn, request::Scan(id, enrollThreshold), FaceInputTimeout(), "Cannot scan face R8");
  if (!payload) return Fail(payload.error());
  auto face = DecodeFaceEx(*payload);
  if (!face) return Fail(Logged(conn, face.error()));
  return face;
}

Result<util::conv::Bytes> DefaultFaceHandler::Normalize(const Conn& conn, std::uint32_t id, const Payload& image) {
  return Data(conn, request::Normalize(id, image), CmdTimeout(), "Cannot normalize the unwrapped jpeg image");
}

Result<util::conv::Bytes> DefaultFaceHandler::Extract(const Conn& conn, std::uint32_t id, const Payload& image,
                                                      bool isWarped) {
  return Data(conn, request::Extract(id, image, isWarped), CmdTimeout(), "Cannot extract face template");
}

Result<AuthGroups> DefaultFaceHandler::GetAuthGroup(const Conn& conn, std::uint32_t id) {
  auto payload = Data(conn, request::GetAuthGroup(id), CmdTimeout(), "Cannot get auth group");
  if (!payload) return Fail(payload.error());
  auto groups = DecodeAuthGroups(*payload);
  if (!groups) return Fail(Logged(conn, groups.error()));
  conn->Log().Tracef("Auth group: {}", groups->size());
  return groups;
}

Status DefaultFaceHandler::AddAuthGroup(const Conn& conn, std::uint32_t id, const AuthGroups& groups) {
  return asyncHandler_.Run(conn, request::AddAuthGroup(id, groups), CmdTimeout());
}
Status DefaultFaceHandler::DeleteAuthGroup(const Conn& conn, std::uint32_t id, const GroupIDs& ids) {
  return asyncHandler_.Run(conn, request::DeleteAuthGroup(id, &ids), CmdTimeout());
}
Status DefaultFaceHandler::DeleteAllAuthGroup(const Conn& conn, std::uint32_t id) {
  return asyncHandler_.Run(conn, request::DeleteAuthGroup(id, nullptr), CmdTimeout());
}

// ---------------------------------------------------------------- many devices

DeviceErrors DefaultFaceHandler::AddAuthGroupMulti(const ConnTable& conns, const AuthGroups& groups) {
  // The groups are encoded once, into one packet with ID 0, and not again for each connection.
  return multi::FanOut(conns, multi::SharedExchange(asyncHandler_, CmdTimeout(), request::AddAuthGroup(0, groups)));
}
DeviceErrors DefaultFaceHandler::DeleteAuthGroupMulti(const ConnTable& conns, const GroupIDs& ids) {
  return multi::FanOut(conns, multi::SharedExchange(asyncHandler_, CmdTimeout(), request::DeleteAuthGroup(0, &ids)));
}
DeviceErrors DefaultFaceHandler::DeleteAllAuthGroupMulti(const ConnTable& conns) {
  return multi::FanOut(conns, multi::SharedExchange(asyncHandler_, CmdTimeout(), request::DeleteAuthGroup(0, nullptr)));
}

FaceHandler& GetFaceHandler() {
  // Created on the first call, which C++ makes thread-safe, and never deleted, so the reference
  // stays valid even while other static objects are destroyed at exit.
  static DefaultFaceHandler* handler = new DefaultFaceHandler(command::exchange::GetAsyncCmdHandler());
  return *handler;
}

}  // namespace relvane::proto::command::face
