/*
 * Turns each lift operation into one request packet and runs it against one device through the
 * shared exchange. The builders in request choose the command and the packet layout. The handler
 * methods send what they build with the common command timeout and hand the outcome back as it
 * came. The two reads go through table::GetList, which yields typed records, and with debug
 * logging on they also log those records before returning them. The handler keeps no state between
 * calls beyond its reference to the exchange.
 */
#include "proto/command/lift/handler.h"

#include <algorithm>

#include <fmt/format.h>

#include "proto/command/table/table.h"
#include "proto/packet/cmd/cmd.h"
#include "util/log/log.h"

namespace relvane::proto::command::lift {

namespace {

namespace cmd = packet::cmd;
using packet::SimplePacket;
using util::err::Result;
using util::err::Status;

// Guards the per-record and per-floor log loops, so a read does no formatting work for them when
// debug output is off.
bool Debugging() { return util::log::Enabled(util::log::Level::Debug); }

}  // namespace

namespace request {

SimplePacket Add(std::uint32_t id, std::span<const data::VL2Lift> lifts) {
  return table::Add(id, cmd::VL2_CMD_SET_LIFT, lifts.size(), table::Records(lifts));
}
SimplePacket Get(std::uint32_t id) { return table::Get(id, cmd::VL2_CMD_GET_LIFT); }
SimplePacket GetStatus(std::uint32_t id) { return table::Get(id, cmd::VL2_CMD_GET_LIFT_STATUS); }
// Shares its command with DeleteAll; only the table helper that builds the packet tells the two
// apart, so an empty liftIDs must still go through table::Delete.
SimplePacket Delete(std::uint32_t id, Ids liftIDs) {
  return table::Delete(id, cmd::VL2_CMD_DEL_LIFT, liftIDs.size(), table::Ids(liftIDs));
}
SimplePacket DeleteAll(std::uint32_t id) { return table::All(id, cmd::VL2_CMD_DEL_LIFT); }
SimplePacket SetAlarm(std::uint32_t id, Ids liftIDs, std::uint8_t flag) {
  // The argument after the flag is the number of lifts here, while Floors passes the lift's ID in
  // that same place.
  return table::List(id, cmd::VL2_CMD_SET_LIFT_ALARM, flag, static_cast<std::uint32_t>(liftIDs.size()),
                     table::Ids(liftIDs));
}
// Within this namespace the plain name Floors means this function, so the span type has to be
// written lift::Floors.
SimplePacket Floors(std::uint32_t id, cmd::Command command, std::uint32_t liftID, lift::Floors floors,
                    std::uint8_t flag) {
  return table::List(id, command, flag, liftID, table::Values(floors));
}

}  // namespace request

LiftHandler& GetLiftHandler() {
  // Built on the first call and never deleted, so the reference stays valid even while other
  // static objects are destroyed at exit.
  static DefaultLiftHandler* handler = new DefaultLiftHandler(exchange::GetAsyncCmdHandler());
  return *handler;
}

Status DefaultLiftHandler::Add(const Conn& conn, std::uint32_t id, std::span<const data::VL2Lift> lifts) {
  auto req = request::Add(id, lifts);
  conn->Log().Debug(fmt::format("Add lift: {:+}", req.Header));
  return asyncHandler_.Run(conn, req, table::CmdTimeout());
}

Result<std::vector<data::VL2Lift>> DefaultLiftHandler::Get(const Conn& conn, std::uint32_t id) {
  auto req = request::Get(id);
  conn->Log().Debug(fmt::format("Get lift: {:+}", req.Header));
  auto lifts = table::GetList<data::VL2Lift>(asyncHandler_, conn, req, table::CmdTimeout(),
                                             {"Cannot get lift", "Invalid lift data"});
  // A failed read leaves here with its error, so the code below may dereference lifts.
  if (!lifts || !Debugging()) return lifts;
  auto log = conn->Log();
  log.Debug(fmt::format("Lift List: {}", lifts->size()));
  for (const auto& l : *lifts) {
    // NumFloors is 8 bits wide, so it is at most 255 and k at most 254, the last index of Floor; a
    // wider count or a shorter array would need a bound here.
    for (std::size_t k = 0; k < l.NumFloors; ++k) log.Debug(fmt::format("Floor {}: {:+}", k, l.Floor[k]));
  }
  return lifts;
}

Result<std::vector<data::VL2LiftStatus>> DefaultLiftHandler::GetStatus(const Conn& conn, std::uint32_t id) {
  auto status = table::GetList<data::VL2LiftStatus>(asyncHandler_, conn, request::GetStatus(id), table::CmdTimeout(),
                                                    {"Cannot get lift status", "Invalid lift status data"});
  if (!status || !Debugging()) return status;
  auto log = conn->Log();
  // The bytes that were left before each record, as the reading went.
  std::size_t left = status->size() * data::VL2LiftStatus::kSize;
  // Three records log 2328, 1552 and 776; left is 0 after the last one, so the unsigned value does
  // not wrap.
  for (std::size_t i = 0; i < status->size(); ++i, left -= data::VL2LiftStatus::kSize)
    log.Debug(fmt::format("Status data: {}", left));
  log.Debug(fmt::format("Lift status list: {}", status->size()));
  for (const auto& s : *status) {
    log.Debug(fmt::format("Lift status {}: {}", s.LiftID, s.AlarmFlags));
    // The 16-bit NumFloors can exceed the array, so the loop goes by the size of what Used
    // returns, not by the raw count.
    const auto floors = util::record::Used(s.Floors, s.NumFloors);
    for (std::size_t k = 0; k < floors.size(); ++k)
      log.Debug(fmt::format("Floor {}: {} {} {}", k, floors[k].Activated, floors[k].ActivateFlags,
                            floors[k].DeactivateFlags));
  }
  return status;
}

Status DefaultLiftHandler::Delete(const Conn& conn, std::uint32_t id, Ids liftIDs) {
  return asyncHandler_.Run(conn, request::Delete(id, liftIDs), table::CmdTimeout());
}
Status DefaultLiftHandler::DeleteAll(const Conn& conn, std::uint32_t id) {
  return asyncHandler_.Run(conn, request::DeleteAll(id), table::CmdTimeout());
}
Status DefaultLiftHandler::SetAlarm(const Conn& conn, std::uint32_t id, Ids liftIDs, std::uint8_t flag) {
  return asyncHandler_.Run(conn, request::SetAlarm(id, liftIDs, flag), table::CmdTimeout());
}
// Activate, Deactivate and Release send the same layout and differ only in the command.
Status DefaultLiftHandler::Activate(const Conn& conn, std::uint32_t id, std::uint32_t liftID, lift::Floors floors,
                                    std::uint8_t flag) {
  return asyncHandler_.Run(conn, request::Floors(id, cmd::VL2_CMD_ACTIVATE_FLOOR, liftID, floors, flag),
                           table::CmdTimeout());
}
Status DefaultLiftHandler::Deactivate(const Conn& conn, std::uint32_t id, std::uint32_t liftID, lift::Floors floors,
                                      std::uint8_t flag) {
  return asyncHandler_.Run(conn, request::Floors(id, cmd::VL2_CMD_DEACTIVATE_FLOOR, liftID, floors, flag),
                           table::CmdTimeout());
}
Status DefaultLiftHandler::Release(const Conn& conn, std::uint32_t id, std::uint32_t liftID, lift::Floors floors,
                                   std::uint8_t flag) {
  return asyncHandler_.Run(conn, request::Floors(id, cmd::VL2_CMD_RELEASE_FLOOR, liftID, floors, flag),
                           table::CmdTimeout());
}

}  // namespace relvane::proto::command::lift
