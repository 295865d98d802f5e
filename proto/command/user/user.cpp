/*
 * Turns user operations into command packets, sends them through the exchange handler and decodes
 * what comes back. The single-device reads build a packet in `request`, pass it to `asyncHandler_`
 * and hand the reply bytes to a Decode function; the deletes, enrolment and update only report a
 * status. The Multi methods build one packet and fan it out over the connection table. Where a
 * call takes user ids, CheckUserIDs has to run before the packet is built, because the id encoding
 * itself reports no error.
 */
#include "proto/command/user/user.h"

#include "proto/command/timeouts.h"
#include "proto/settings/settings.h"
#include "util/conv/text.h"

namespace relvane::proto::command::user {

using packet::Payload;
using packet::PayloadHeader;
using packet::SimplePacket;
using util::err::Fail;
using util::err::Result;
using util::err::Status;
namespace cmd = packet::cmd;
namespace rec = util::record;

namespace {

constexpr std::uint32_t kInfoRequestCode = 0xFF;
constexpr std::uint16_t kDeleteListCode = 0xFF;
// Clearing a device and deleting listed users share VL2_CMD_DEL_USER; this code, not the zero
// count, sets them apart, as a list delete of no ids has a count of 0 too.
constexpr std::uint16_t kDeleteAllCode = 1;

// Hands the error back after logging it, so a failing path can log and return in one expression.
util::err::Error Logged(const Conn& conn, util::err::Error e) {
  conn->Log().Failure(e);
  return e;
}

// The identifiers as a list header and one 32-byte field each; every one
// passed CheckUserIDs.
Payload IDList(const UserIDs& ids) {
  util::conv::ByteWriter w(PayloadHeader::kSize + ids.size() * data::kUserIDSize);
  // The size covers the id fields alone, without the header: three ids give 3 * 32 = 96.
  data::WriteHeader(w, PayloadHeader{0, static_cast<std::uint32_t>(ids.size() * data::kUserIDSize)});
  for (const auto& id : ids) w.Array(HeldUserID(id));
  return Payload(w.Take());
}

// Every device of the table fails with the same error.
DeviceErrors AllFail(const ConnTable& conns, const util::err::Error& e) {
  // One entry for each connection, in the table's order; an empty table gives an empty result even
  // though the request was refused.
  DeviceErrors out;
  for (const auto& [id, conn] : conns) out.push_back({id, e});
  return out;
}

}  // namespace

// The view points into the caller's text, so that text has to outlive the result.
Result<std::string_view> DeviceUserID(std::string_view id) {
  return util::conv::FieldText("User ID", id, data::kUserIDSize, util::conv::FieldKind::kID);
}

data::VL2_USER_ID HeldUserID(std::string_view id) {
  data::VL2_USER_ID field;
  // A refused id becomes an empty field instead of an error, which is why senders call
  // CheckUserIDs first.
  field.Assign(DeviceUserID(id).value_or(""));
  return field;
}

Status CheckUserIDs(const UserIDs& ids) {
  for (const auto& id : ids) {
    // The first bad id decides the error and the rest go unchecked. An empty list passes, and so
    // do duplicates.
    if (auto held = DeviceUserID(id); !held) return Fail(held.error());
  }
  return {};
}

// The main header stands before the sections but is known only once Marshall has written them, so
// they go to a scratch buffer first and are copied in behind the header.
void AppendUserToBuf(util::conv::ByteWriter& out, const data::VL2UserInfo& user) {
  util::conv::ByteWriter scratch;
  PayloadHeader main = user.Marshall(scratch);
  data::WriteHeader(out, main);
  out.Raw(scratch.Data());
}

// The count travels beside the payload because the packet carries it in a field of its own. No
// users give a count of 0 and no frames.
std::pair<std::uint32_t, Payload> ConvertUserToBuf(const Users& users) {
  util::conv::ByteWriter out;
  for (const auto& u : users) AppendUserToBuf(out, u);
  return {static_cast<std::uint32_t>(users.size()), Payload(out.Take())};
}

namespace request {

SimplePacket DeleteAllUser(std::uint32_t id) { return SimplePacket::New(id, kDeleteAllCode, cmd::VL2_CMD_DEL_USER, 0, 0); }

SimplePacket DeleteUser(std::uint32_t id, const UserIDs& ids) {
  // The number of ids goes into the packet as well as being implied by the payload size, and both
  // come from the same list.
  return SimplePacket::New(id, kDeleteListCode, cmd::VL2_CMD_DEL_USER, static_cast<std::uint32_t>(ids.size()), 0,
                           IDList(ids));
}

SimplePacket EnrollUser(std::uint32_t id, std::uint32_t count, const Payload& payload, bool overwrite) {
  // Overwriting is chosen by the packet's code field (1 or 0); the payload is the same either way.
  return SimplePacket::New(id, overwrite ? 1 : 0, cmd::VL2_CMD_SET_USER, count, 0, payload);
}

SimplePacket UpdateUser(std::uint32_t id, std::uint32_t count, const Payload& payload) {
  return SimplePacket::New(id, 0, kUpdateUser, count, 0, payload);
}

SimplePacket GetUserInfo(std::uint32_t id, const UserIDs& ids, std::uint32_t infoMask) {
  return SimplePacket::New(id, kInfoRequestCode, cmd::VL2_CMD_GET_USER, static_cast<std::uint32_t>(ids.size()),
                           infoMask, IDList(ids));
}

SimplePacket GetUserList(std::uint32_t id) {
  // The same command as GetUserInfo, but with a count of 0, no id payload and the header mask in
  // place of the caller's.
  return SimplePacket::New(id, kInfoRequestCode, cmd::VL2_CMD_GET_USER, 0, data::kMaskHdr);
}

SimplePacket GetUserStatistic(std::uint32_t id) { return SimplePacket::New(id, 0, kGetUserStatistic, 0, 0); }

}  // namespace request

Result<Users> DecodeUserInfo(util::conv::ByteSpan payload) {
  util::conv::ByteReader r(payload);
  Users users;
  // Frames carry no overall count, so the loop runs until the bytes are used up. An empty payload
  // gives an empty list, and a failure in a later frame discards the users already decoded.
  while (!r.Empty()) {
    PayloadHeader main;
    if (auto st = data::ReadHeader(r, main); !st) return Fail("Invalid main header", st.error());
    auto& u = users.emplace_back();
    // Unmarshall has to leave the reader at the end of this frame, since the next header is read
    // from wherever it stops.
    if (auto st = u.Unmarshall(r, main.Size); !st) return Fail("Invalid user info", st.error());
  }
  return users;
}

Result<std::vector<data::UserFrame>> DecodeUserFrames(util::conv::ByteSpan payload) {
  util::conv::ByteReader r(payload);
  std::vector<data::UserFrame> frames;
  while (!r.Empty()) {
    PayloadHeader main;
    if (auto st = data::ReadHeader(r, main); !st) return Fail("Invalid main header", st.error());
    auto& f = frames.emplace_back();
    // The frame takes the header's mask along with its size, as `main` itself is gone after this
    // turn of the loop.
    if (auto st = f.Read(r, main.Mask, main.Size); !st) return Fail("Invalid user info", st.error());
  }
  return frames;
}

Result<std::vector<data::VL2UserHdr>> DecodeUserList(util::conv::ByteSpan payload) {
  util::conv::ByteReader r(payload);
  std::vector<data::VL2UserHdr> hdrs;
  // Only a capacity estimate: 100 bytes of 64-byte entries reserve room for one, and the loop
  // still tries to decode the remaining 36 bytes, which fails the whole list.
  hdrs.reserve(payload.size() / data::UserListPayload::kSize);
  while (!r.Empty()) {
    data::UserListPayload entry;
    if (auto st = rec::DecodeFrom(r, entry); !st) return Fail("Invalid user list data", st.error());
    hdrs.push_back(entry.UserHdr);
  }
  return hdrs;
}

Result<data::VL2UserStatistic> DecodeUserStatistic(util::conv::ByteSpan payload) {
  auto s = rec::Decode<data::VL2UserStatistic>(payload);
  if (!s) return Fail("Cannot parse user statistic", s.error());
  return s;
}

// ---------------------------------------------------------------- single device

Status DefaultUserHandler::DeleteAllUser(const Conn& conn, std::uint32_t id) {
  // Run yields only a status. Its error goes back without being logged here, unlike the errors of
  // the read methods.
  return asyncHandler_.Run(conn, request::DeleteAllUser(id), LongCmdTimeout());
}
Status DefaultUserHandler::DeleteUser(const Conn& conn, std::uint32_t id, const UserIDs& ids) {
  if (auto st = CheckUserIDs(ids); !st) return Fail(Logged(conn, st.error()));
  return asyncHandler_.Run(conn, request::DeleteUser(id, ids), LongCmdTimeout());
}
Status DefaultUserHandler::EnrollUser(const Conn& conn, std::uint32_t id, std::uint32_t count, const Payload& payload,
                                      bool overwrite) {
  return asyncHandler_.Run(conn, request::EnrollUser(id, count, payload, overwrite), LongCmdTimeout());
}
Status DefaultUserHandler::UpdateUser(const Conn& conn, std::uint32_t id, std::uint32_t count,
                                      const Payload& payload) {
  return asyncHandler_.Run(conn, request::UpdateUser(id, count, payload), LongCmdTimeout());
}

Result<Users> DefaultUserHandler::GetUserInfo(const Conn& conn, std::uint32_t id, const UserIDs& ids,
                                              std::uint32_t infoMask) {
  if (auto st = CheckUserIDs(ids); !st) return Fail(Logged(conn, st.error()));
  // The frames are decoded from the reply's whole `Data`, not packet by packet, because a frame
  // may begin in one packet and end in the next.
  auto reply = asyncHandler_.HandleData(conn, request::GetUserInfo(id, ids, infoMask), LongCmdTimeout());
  if (!reply) return Fail(Logged(conn, util::err::Wrap("Cannot get user info", reply.error())));
  conn->Log().Debugf("Receive all user info: {} bytes", reply->Data.size());
  auto users = DecodeUserInfo(reply->Data);
  if (!users) return Fail(Logged(conn, users.error()));
  conn->Log().Debugf("User info list: {}", users->size());
  return users;
}

Result<Users> DefaultUserHandler::GetUserInfoAll(const Conn& conn, std::uint32_t id, const UserIDs& ids) {
  return GetUserInfo(conn, id, ids, data::kMaskAll);
}

Result<std::vector<data::UserFrame>> DefaultUserHandler::GetUserFrames(const Conn& conn, std::uint32_t id,
                                                                     const UserIDs& ids) {
  if (auto st = CheckUserIDs(ids); !st) return Fail(Logged(conn, st.error()));
  // Asks for every section, since a frame that is later written back must not lack the parts its
  // caller leaves alone.
  auto reply = asyncHandler_.HandleData(conn, request::GetUserInfo(id, ids, data::kMaskAll), LongCmdTimeout());
  if (!reply) return Fail(Logged(conn, util::err::Wrap("Cannot get user info", reply.error())));
  auto frames = DecodeUserFrames(reply->Data);
  if (!frames) return Fail(Logged(conn, frames.error()));
  return frames;
}

Result<std::vector<data::VL2UserHdr>> DefaultUserHandler::GetUserList(const Conn& conn, std::uint32_t id) {
  auto reply = asyncHandler_.HandleData(conn, request::GetUserList(id), LongCmdTimeout());
  if (!reply) return Fail(Logged(conn, util::err::Wrap("Cannot get user list", reply.error())));
  conn->Log().Debugf("Receive all user list: {} bytes", reply->Data.size());
  auto hdrs = DecodeUserList(reply->Data);
  if (!hdrs) return Fail(Logged(conn, hdrs.error()));
  conn->Log().Debugf("User list: {}", hdrs->size());
  return hdrs;
}

Result<data::VL2UserStatistic> DefaultUserHandler::GetUserStatistic(const Conn& conn, std::uint32_t id) {
  // The statistic uses Handle and the shorter-named CmdTimeout, where the list and info reads use
  // HandleData and LongCmdTimeout; its bytes come from the reply packet's own Data().
  auto reply = asyncHandler_.Handle(conn, request::GetUserStatistic(id), CmdTimeout());
  if (!reply) return Fail(Logged(conn, util::err::Wrap("Cannot get user statistic", reply.error())));
  auto s = DecodeUserStatistic(reply->Data());
  if (!s) return Fail(Logged(conn, s.error()));
  return s;
}

// ---------------------------------------------------------------- many devices

DeviceErrors DefaultUserHandler::DeleteAllUserMulti(const ConnTable& conns) {
  // The request is built once with device id 0, because it is shared by all connections and
  // belongs to no single device.
  return multi::FanOut(conns, multi::SharedExchange(asyncHandler_, LongCmdTimeout(), request::DeleteAllUser(0)));
}
DeviceErrors DefaultUserHandler::DeleteUserMulti(const ConnTable& conns, const UserIDs& ids) {
  // A bad id stops the call before any fan-out, and its error is repeated for each device so that
  // callers still find one result per connection.
  if (auto st = CheckUserIDs(ids); !st) return AllFail(conns, st.error());
  return multi::FanOut(conns, multi::SharedExchange(asyncHandler_, LongCmdTimeout(), request::DeleteUser(0, ids)));
}
DeviceErrors DefaultUserHandler::EnrollUserMulti(const ConnTable& conns, std::uint32_t count, const Payload& payload,
                                                 bool overwrite) {
  return multi::FanOut(
      conns, multi::SharedExchange(asyncHandler_, LongCmdTimeout(), request::EnrollUser(0, count, payload, overwrite)));
}
DeviceErrors DefaultUserHandler::UpdateUserMulti(const ConnTable& conns, std::uint32_t count,
                                                 const Payload& payload) {
  return multi::FanOut(conns,
                       multi::SharedExchange(asyncHandler_, LongCmdTimeout(), request::UpdateUser(0, count, payload)));
}

UserHandler& GetUserHandler() {
  // The static is initialised once, even when threads race for the first call. The object is never
  // deleted, so references to it stay usable while other statics are being destroyed at exit.
  static DefaultUserHandler* handler = new DefaultUserHandler(command::exchange::GetAsyncCmdHandler());
  return *handler;
}

}  // namespace relvane::proto::command::user
