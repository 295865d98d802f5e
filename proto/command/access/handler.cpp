/*
 * Implements the access handler as a thin layer over the generic table functions. A Kind constant
 * per record type supplies the commands and texts, and the methods differ only in the Kind and
 * record type they pass on. Deletes by id take a detour through two local helpers that stop an
 * empty list; adds, reads and full deletes go straight to the table functions. The only state is
 * the exchange reference that each method hands down.
 */
#include "proto/command/access/handler.h"

#include "proto/command/table/table.h"
#include "proto/packet/cmd/cmd.h"

namespace relvane::proto::command::access {

namespace {

namespace cmd = packet::cmd;
using util::err::Result;
using util::err::Status;

using table::Kind;

// The initialisers are positional: set, get and delete command, then the two error texts, then the
// log format whose {} takes one value. Swapping two commands would send the wrong request for
// every group operation.
constexpr Kind kGroups{cmd::VL2_CMD_SET_ACCESS_GROUP, cmd::VL2_CMD_GET_ACCESS_GROUP, cmd::VL2_CMD_DEL_ACCESS_GROUP,
                       {"Cannot get access group", "Invalid access group list data"}, "Access group list: {}"};
constexpr Kind kLevels{cmd::VL2_CMD_SET_ACCESS_LEVEL, cmd::VL2_CMD_GET_ACCESS_LEVEL, cmd::VL2_CMD_DEL_ACCESS_LEVEL,
                       {"Cannot get access level", "Invalid access level list data"}, "Access level list: {}"};
// Same order as the two above, so the three tables stay interchangeable for the shared helpers.
constexpr Kind kFloorLevels{cmd::VL2_CMD_SET_FLOOR_LEVEL,
                            cmd::VL2_CMD_GET_FLOOR_LEVEL,
                            cmd::VL2_CMD_DEL_FLOOR_LEVEL,
                            {"Cannot get floor level", "Invalid floor level list data"},
                            "Floor level list: {}"};

// A delete with no ids deletes nothing and sends nothing: only the DeleteAll
// forms empty a table.
Status Delete(exchange::AsyncCmdHandler& async, const Conn& conn, std::uint32_t id, const Kind& k, Ids ids) {
  // An empty list counts as success, and the connection is not touched.
  if (ids.empty()) return {};
  return table::DeleteIds(async, conn, id, k.del, ids);
}

// Many-device twin of Delete: an empty id list gives an empty error list, which reads as no device
// having failed.
DeviceErrors DeleteMulti(exchange::AsyncCmdHandler& async, const ConnTable& conns, const Kind& k, Ids ids) {
  if (ids.empty()) return {};
  return table::DeleteIdsMulti(async, conns, k.del, ids);
}

}  // namespace

AccessHandler& GetAccessHandler() {
  // Created on first use, which the language makes thread-safe, and never deleted, so code that
  // runs during process exit can still use the handler.
  static DefaultAccessHandler* handler = new DefaultAccessHandler(exchange::GetAsyncCmdHandler());
  return *handler;
}

// ---------------------------------------------------------------- access groups

Status DefaultAccessHandler::Add(const Conn& conn, std::uint32_t id, std::span<const data::VL2AccessGroup> groups) {
  // Only the set command is taken from the Kind here; the record type follows from the span. An
  // empty span is passed on unchanged, unlike an empty id list in Delete.
  return table::AddRecords(asyncHandler_, conn, id, kGroups.add, groups);
}
DeviceErrors DefaultAccessHandler::AddMulti(const ConnTable& conns, std::span<const data::VL2AccessGroup> groups) {
  return table::AddRecordsMulti(asyncHandler_, conns, kGroups.add, groups);
}
Status DefaultAccessHandler::Delete(const Conn& conn, std::uint32_t id, Ids groupIDs) {
  // The access:: qualifier is needed: inside the class a bare Delete would find the member
  // functions and hide the helper of the namespace.
  return access::Delete(asyncHandler_, conn, id, kGroups, groupIDs);
}
DeviceErrors DefaultAccessHandler::DeleteMulti(const ConnTable& conns, Ids groupIDs) {
  return access::DeleteMulti(asyncHandler_, conns, kGroups, groupIDs);
}
Status DefaultAccessHandler::DeleteAll(const Conn& conn, std::uint32_t id) {
  // Goes around the local helper on purpose of its meaning: here the missing id list stands for
  // every record, not for none.
  return table::DeleteAll(asyncHandler_, conn, id, kGroups.del);
}
DeviceErrors DefaultAccessHandler::DeleteAllMulti(const ConnTable& conns) {
  return table::DeleteAllMulti(asyncHandler_, conns, kGroups.del);
}
Result<std::vector<data::VL2AccessGroup>> DefaultAccessHandler::Get(const Conn& conn, std::uint32_t id) {
  // The record type must be named because no argument carries it, and it has to match the Kind.
  // The whole Kind is passed since a read also needs its error texts and log format.
  return table::GetAll<data::VL2AccessGroup>(asyncHandler_, conn, id, kGroups);
}

// ---------------------------------------------------------------- access levels

Status DefaultAccessHandler::AddLevel(const Conn& conn, std::uint32_t id,
                                      std::span<const data::VL2AccessLevel> levels) {
  // From here on the methods repeat the group pattern with kLevels; mixing in another Kind would
  // compile and address the wrong table.
  return table::AddRecords(asyncHandler_, conn, id, kLevels.add, levels);
}
DeviceErrors DefaultAccessHandler::AddLevelMulti(const ConnTable& conns, std::span<const data::VL2AccessLevel> levels) {
  return table::AddRecordsMulti(asyncHandler_, conns, kLevels.add, levels);
}
Status DefaultAccessHandler::DeleteLevel(const Conn& conn, std::uint32_t id, Ids levelIDs) {
  return access::Delete(asyncHandler_, conn, id, kLevels, levelIDs);
}
DeviceErrors DefaultAccessHandler::DeleteLevelMulti(const ConnTable& conns, Ids levelIDs) {
  return access::DeleteMulti(asyncHandler_, conns, kLevels, levelIDs);
}
Status DefaultAccessHandler::DeleteAllLevel(const Conn& conn, std::uint32_t id) {
  return table::DeleteAll(asyncHandler_, conn, id, kLevels.del);
}
DeviceErrors DefaultAccessHandler::DeleteAllLevelMulti(const ConnTable& conns) {
  // Takes the device ids from the connection table, so an empty table names no device.
  return table::DeleteAllMulti(asyncHandler_, conns, kLevels.del);
}
Result<std::vector<data::VL2AccessLevel>> DefaultAccessHandler::GetLevel(const Conn& conn, std::uint32_t id) {
  return table::GetAll<data::VL2AccessLevel>(asyncHandler_, conn, id, kLevels);
}

// ---------------------------------------------------------------- floor levels

Status DefaultAccessHandler::AddFloorLevel(const Conn& conn, std::uint32_t id,
                                           std::span<const data::VL2FloorLevel> levels) {
  return table::AddRecords(asyncHandler_, conn, id, kFloorLevels.add, levels);
}
DeviceErrors DefaultAccessHandler::AddFloorLevelMulti(const ConnTable& conns,
                                                      std::span<const data::VL2FloorLevel> levels) {
  return table::AddRecordsMulti(asyncHandler_, conns, kFloorLevels.add, levels);
}
Status DefaultAccessHandler::DeleteFloorLevel(const Conn& conn, std::uint32_t id, Ids levelIDs) {
  return access::Delete(asyncHandler_, conn, id, kFloorLevels, levelIDs);
}
DeviceErrors DefaultAccessHandler::DeleteFloorLevelMulti(const ConnTable& conns, Ids levelIDs) {
  // Shares the empty-list rule with the other two record types through the same helper.
  return access::DeleteMulti(asyncHandler_, conns, kFloorLevels, levelIDs);
}
Status DefaultAccessHandler::DeleteAllFloorLevel(const Conn& conn, std::uint32_t id) {
  return table::DeleteAll(asyncHandler_, conn, id, kFloorLevels.del);
}
DeviceErrors DefaultAccessHandler::DeleteAllFloorLevelMulti(const ConnTable& conns) {
  return table::DeleteAllMulti(asyncHandler_, conns, kFloorLevels.del);
}
Result<std::vector<data::VL2FloorLevel>> DefaultAccessHandler::GetFloorLevel(const Conn& conn, std::uint32_t id) {
  // Template argument and Kind have to change together: 1688-byte floor levels belong to
  // kFloorLevels alone.
  return table::GetAll<data::VL2FloorLevel>(asyncHandler_, conn, id, kFloorLevels);
}

}  // namespace relvane::proto::command::access
