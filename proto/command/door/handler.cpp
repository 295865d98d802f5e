/*
 * Turns door operations into single request packets and runs them on a device connection. The
 * builders in the request namespace pick the command and hand ids or records to the table helpers
 * for encoding; the handler methods send the result through the shared exchange with the common
 * command timeout. Writes and door commands return the exchange's status as it is, while the two
 * reads go through table::GetList, which yields typed records or an error.
 */
#include "proto/command/door/handler.h"

#include <fmt/format.h>

#include "proto/command/table/table.h"
#include "proto/packet/cmd/cmd.h"

namespace relvane::proto::command::door {

namespace {

namespace cmd = packet::cmd;
using packet::SimplePacket;
using util::err::Result;
using util::err::Status;

}  // namespace

namespace request {

SimplePacket Add(std::uint32_t id, std::span<const data::VL2Door> doors) {
  return table::Add(id, cmd::VL2_CMD_SET_DOOR, doors.size(), table::Records(doors));
}
SimplePacket Get(std::uint32_t id) { return table::Get(id, cmd::VL2_CMD_GET_DOOR); }
SimplePacket GetStatus(std::uint32_t id) { return table::Get(id, cmd::VL2_CMD_GET_DOOR_STATUS); }
SimplePacket Delete(std::uint32_t id, Ids doorIDs) {
  return table::Delete(id, cmd::VL2_CMD_DEL_DOOR, doorIDs.size(), table::Ids(doorIDs));
}
// Shares its command with Delete; only the table helper differs, so the choice of helper decides
// between listed doors and all of them.
SimplePacket DeleteAll(std::uint32_t id) { return table::All(id, cmd::VL2_CMD_DEL_DOOR); }
// Locking three doors with flag 2, for example, passes the lock command, flag 2, count 3 and the
// three encoded ids. The count is narrowed to 32 bits.
SimplePacket Doors(std::uint32_t id, cmd::Command command, Ids doorIDs, std::uint8_t flag) {
  return table::List(id, command, flag, static_cast<std::uint32_t>(doorIDs.size()), table::Ids(doorIDs));
}

}  // namespace request

// Built on the first call, with initialisation that is thread-safe by the language. The object is
// never deleted, so the reference stays valid even while other statics are destroyed at exit.
DoorHandler& GetDoorHandler() {
  static DefaultDoorHandler* handler = new DefaultDoorHandler(exchange::GetAsyncCmdHandler());
  return *handler;
}

// The request is kept in a variable so its header can be logged before sending. The log call
// dereferences conn, which must therefore not be null.
Status DefaultDoorHandler::Add(const Conn& conn, std::uint32_t id, std::span<const data::VL2Door> doors) {
  auto req = request::Add(id, doors);
  conn->Log().Debug(fmt::format("Add door header: {:+}", req.Header));
  return asyncHandler_.Run(conn, req, table::CmdTimeout());
}

Result<std::vector<data::VL2Door>> DefaultDoorHandler::Get(const Conn& conn, std::uint32_t id) {
  auto req = request::Get(id);
  conn->Log().Debug(fmt::format("Get door header: {:+}", req.Header));
  auto doors = table::GetList<data::VL2Door>(asyncHandler_, conn, req, table::CmdTimeout(),
                                             {"Cannot get door", "Invalid door list data"});
  // The size is read only after the result tests true; a failed result goes back to the caller
  // unchanged.
  if (doors) conn->Log().Debug(fmt::format("Door List: {}", doors->size()));
  return doors;
}

Result<std::vector<data::VL2DoorStatus>> DefaultDoorHandler::GetStatus(const Conn& conn, std::uint32_t id) {
  auto status = table::GetList<data::VL2DoorStatus>(asyncHandler_, conn, request::GetStatus(id), table::CmdTimeout(),
                                                    {"Cannot get door status", "Invalid door status data"});
  if (status) conn->Log().Debug(fmt::format("Door status list: {}", status->size()));
  return status;
}

Status DefaultDoorHandler::Delete(const Conn& conn, std::uint32_t id, Ids doorIDs) {
  return asyncHandler_.Run(conn, request::Delete(id, doorIDs), table::CmdTimeout());
}
Status DefaultDoorHandler::DeleteAll(const Conn& conn, std::uint32_t id) {
  return asyncHandler_.Run(conn, request::DeleteAll(id), table::CmdTimeout());
}
Status DefaultDoorHandler::Lock(const Conn& conn, std::uint32_t id, Ids doorIDs, std::uint8_t flag) {
  return asyncHandler_.Run(conn, request::Doors(id, cmd::VL2_CMD_LOCK_DOOR, doorIDs, flag), table::CmdTimeout());
}
Status DefaultDoorHandler::Unlock(const Conn& conn, std::uint32_t id, Ids doorIDs, std::uint8_t flag) {
  return asyncHandler_.Run(conn, request::Doors(id, cmd::VL2_CMD_UNLOCK_DOOR, doorIDs, flag), table::CmdTimeout());
}
Status DefaultDoorHandler::Release(const Conn& conn, std::uint32_t id, Ids doorIDs, std::uint8_t flag) {
  return asyncHandler_.Run(conn, request::Doors(id, cmd::VL2_CMD_RELEASE_DOOR, doorIDs, flag), table::CmdTimeout());
}
Status DefaultDoorHandler::SetAlarm(const Conn& conn, std::uint32_t id, Ids doorIDs, std::uint8_t flag) {
  return asyncHandler_.Run(conn, request::Doors(id, cmd::VL2_CMD_SET_DOOR_ALARM, doorIDs, flag), table::CmdTimeout());
}

}  // namespace relvane::proto::command::door
