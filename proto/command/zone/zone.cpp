/*
 * Builds the request packet of each zone operation and sends it through the asynchronous command
 * handler. The functions in request only assemble packets: they take the command from the kind's
 * row, leave the list form to table, and put a zone id or zone type into Param2 where one is
 * needed. The DefaultZoneHandler methods pair each of them with an exchange under the command
 * time-out. Most return just the exchange's status, while Get hands back raw payload bytes for
 * ReadZones and GetStatus returns decoded records.
 */
#include "proto/command/zone/zone.h"

#include <fmt/format.h>

#include "proto/command/table/table.h"
#include "proto/command/user/data/user.h"
#include "proto/command/user/user.h"
#include "util/log/log.h"

namespace relvane::proto::command::zone {

namespace {

using packet::SimplePacket;
using util::err::Result;
using util::err::Status;

}  // namespace

namespace request {

// The count is not checked against the bytes; AddZones takes both from the same span. Two APB
// zones go out as count 2 with 2816 bytes.
SimplePacket Add(std::uint32_t id, const Kind& kind, std::size_t count, util::conv::Bytes images) {
  return table::Add(id, kind.add, count, packet::Payload(std::move(images)));
}
SimplePacket Get(std::uint32_t id, const Kind& kind) { return table::Get(id, kind.get); }
SimplePacket Delete(std::uint32_t id, const Kind& kind, Ids zoneIDs) {
  return table::Delete(id, kind.del, zoneIDs.size(), table::Ids(zoneIDs));
}
// Uses the same command as Delete; only the form built by table::All makes it mean every zone of
// the kind.
SimplePacket DeleteAll(std::uint32_t id, const Kind& kind) { return table::All(id, kind.del); }
// The ids passed user::CheckUserIDs: each fits its 32-byte field whole.
SimplePacket Clear(std::uint32_t id, const Kind& kind, std::uint32_t zoneID, const std::vector<std::string>& userIDs) {
  // Three user ids make a payload of 3 * 32 = 96 bytes.
  util::conv::ByteWriter w(userIDs.size() * user::data::kUserIDSize);
  // The fields are of equal width and have no separators, so the id at index 2 starts at byte 64.
  for (const auto& u : userIDs) w.Array(user::HeldUserID(u));
  auto p = table::List(id, kind.clear, 0, static_cast<std::uint32_t>(userIDs.size()),
                       packet::Payload(w.Take()));
  // The payload and the count describe the users, so the zone travels in the header.
  p.Header.Param2 = zoneID;
  return p;
}
// Meant for kAPB and kTimedAPB: in the other five rows kind.clear is kNoCommand.
SimplePacket ClearAll(std::uint32_t id, const Kind& kind, std::uint32_t zoneID) {
  auto p = table::All(id, kind.clear);
  p.Header.Param2 = zoneID;
  return p;
}
// One flag holds for the whole list, so setting some zones and resetting others takes two
// requests.
SimplePacket SetAlarm(std::uint32_t id, const Kind& kind, Ids zoneIDs, bool alarmed) {
  return table::List(id, kind.alarm, alarmed ? 1 : 0, static_cast<std::uint32_t>(zoneIDs.size()),
                     table::Ids(zoneIDs));
}
// Takes no Kind, because arming exists for intrusion alarm zones alone and its command is not a
// column of the table.
SimplePacket SetArm(std::uint32_t id, Ids zoneIDs, bool armed) {
  return table::List(id, cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE_ARM, armed ? 1 : 0,
                     static_cast<std::uint32_t>(zoneIDs.size()), table::Ids(zoneIDs));
}
SimplePacket GetStatus(std::uint32_t id, data::ZoneType type, Ids zoneIDs) {
  auto p = table::List(id, cmd::VL2_CMD_GET_ZONE_STATUS, 0, static_cast<std::uint32_t>(zoneIDs.size()),
                       table::Ids(zoneIDs));
  // Sent as the enum's number, 2 for FIRE_ALARM, so one request can ask about zones of a single
  // kind only.
  p.Header.Param2 = static_cast<std::uint32_t>(type);
  return p;
}

}  // namespace request

ZoneHandler& GetZoneHandler() {
  // Created on the first call, once even if several threads arrive together. It is never deleted,
  // so the reference stays valid for code that still runs during program exit.
  static DefaultZoneHandler* handler = new DefaultZoneHandler(exchange::GetAsyncCmdHandler());
  return *handler;
}

Status DefaultZoneHandler::Add(const Conn& conn, std::uint32_t id, const Kind& kind, std::size_t count,
                               util::conv::Bytes images) {
  auto req = request::Add(id, kind, count, std::move(images));
  // Logged before the exchange, so the line is there even when the device does not answer.
  util::log::Debug(fmt::format("{}: {:+}", kind.addLog, req.Header));
  return asyncHandler_.Run(conn, req, table::CmdTimeout());
}

Result<util::conv::Bytes> DefaultZoneHandler::Get(const Conn& conn, std::uint32_t id, const Kind& kind) {
  auto req = request::Get(id, kind);
  util::log::Debug(fmt::format("{}: {:+}", kind.getLog, req.Header));
  auto reply = asyncHandler_.HandleData(conn, req, table::CmdTimeout());
  if (!reply) return table::FailLogged(conn, kind.cannotGet, reply.error());
  // The reply is local and ends here, so its payload is moved out instead of copied.
  return std::move(reply->Data);
}

Status DefaultZoneHandler::Delete(const Conn& conn, std::uint32_t id, const Kind& kind, Ids zoneIDs) {
  return asyncHandler_.Run(conn, request::Delete(id, kind, zoneIDs), table::CmdTimeout());
}
Status DefaultZoneHandler::DeleteAll(const Conn& conn, std::uint32_t id, const Kind& kind) {
  return asyncHandler_.Run(conn, request::DeleteAll(id, kind), table::CmdTimeout());
}
Status DefaultZoneHandler::Clear(const Conn& conn, std::uint32_t id, const Kind& kind, std::uint32_t zoneID,
                                 const std::vector<std::string>& userIDs) {
  // An id cut to its field would clear another user's records.
  if (auto st = user::CheckUserIDs(userIDs); !st) return st;
  return asyncHandler_.Run(conn, request::Clear(id, kind, zoneID, userIDs), table::CmdTimeout());
}
Status DefaultZoneHandler::ClearAll(const Conn& conn, std::uint32_t id, const Kind& kind, std::uint32_t zoneID) {
  return asyncHandler_.Run(conn, request::ClearAll(id, kind, zoneID), table::CmdTimeout());
}
Status DefaultZoneHandler::SetAlarm(const Conn& conn, std::uint32_t id, const Kind& kind, Ids zoneIDs, bool alarmed) {
  return asyncHandler_.Run(conn, request::SetAlarm(id, kind, zoneIDs, alarmed), table::CmdTimeout());
}
Status DefaultZoneHandler::SetIntrusionArm(const Conn& conn, std::uint32_t id, Ids zoneIDs, bool armed) {
  return asyncHandler_.Run(conn, request::SetArm(id, zoneIDs, armed), table::CmdTimeout());
}

Result<std::vector<data::VL2ZoneStatus>> DefaultZoneHandler::GetStatus(const Conn& conn, std::uint32_t id,
                                                                       data::ZoneType type, Ids zoneIDs) {
  auto status = table::GetList<data::VL2ZoneStatus>(asyncHandler_, conn, request::GetStatus(id, type, zoneIDs),
                                                    table::CmdTimeout(),
                                                    {"Cannot get zone status", "Invalid zone status data"});
  // A failed result must leave here, since the lines below read the size of the list. With debug
  // logging off, the loop is skipped as well.
  if (!status || !util::log::Enabled(util::log::Level::Debug)) return status;
  auto log = conn->Log();
  // The bytes that were left before each record, as the reading went.
  std::size_t left = status->size() * data::VL2ZoneStatus::kSize;
  // Counts down by one record at a time: three records log 36, 24 and 12, and left ends at 0.
  for (std::size_t i = 0; i < status->size(); ++i, left -= data::VL2ZoneStatus::kSize)
    log.Debug(fmt::format("Status data: {}", left));
  log.Debug(fmt::format("Zone status list: {}", status->size()));
  return status;
}

}  // namespace relvane::proto::command::zone
