/*
 * Binds the schedule and holiday group commands to the generic table helpers. Two constant
 * descriptors hold what differs between the kinds: command codes, error texts and logging. The
 * handler's methods forward to a helper with the async handler, the connection or connection
 * table, and the matching descriptor or one of its codes. Packet building, exchange and decoding
 * happen in those helpers, so a change to them reaches both kinds.
 */
#include "proto/command/schedule/handler.h"

#include "proto/command/table/table.h"
#include "proto/packet/cmd/cmd.h"

namespace relvane::proto::command::schedule {

namespace {

namespace cmd = packet::cmd;
using util::err::Result;
using util::err::Status;

// The codes stand in the order set, get, delete; the helpers below are given them as add and del,
// so swapping two would send the wrong command.
constexpr table::Kind kSchedules{cmd::VL2_CMD_SET_SCHEDULE, cmd::VL2_CMD_GET_SCHEDULE, cmd::VL2_CMD_DEL_SCHEDULE,
                                 {"Cannot get schedule", "Invalid schedule list data"}, "Schedule list: {}"};
// Also names a log level, Trace, where kSchedules leaves that member to its default.
constexpr table::Kind kHolidays{cmd::VL2_CMD_SET_HOLIDAY_GROUP,
                                cmd::VL2_CMD_GET_HOLIDAY_GROUP,
                                cmd::VL2_CMD_DEL_HOLIDAY_GROUP,
                                {"Cannot get holiday group", "Invalid holiday group list data"},
                                "Holiday group list: {}",
                                util::log::Level::Trace};

}  // namespace

// Built on the first call and never deleted, so callers may keep the reference until the process
// ends.
ScheduleHandler& GetScheduleHandler() {
  static DefaultScheduleHandler* handler = new DefaultScheduleHandler(exchange::GetAsyncCmdHandler());
  return *handler;
}

// ---------------------------------------------------------------- schedules

Status DefaultScheduleHandler::Add(const Conn& conn, std::uint32_t id, std::span<const data::VL2Schedule> schedules) {
  // Records go on as the caller filled them: IsDaily must already match the form held in
  // ScheduleData, as the record's two setters ensure.
  return table::AddRecords(asyncHandler_, conn, id, kSchedules.add, schedules);
}
DeviceErrors DefaultScheduleHandler::AddMulti(const ConnTable& conns, std::span<const data::VL2Schedule> schedules) {
  return table::AddRecordsMulti(asyncHandler_, conns, kSchedules.add, schedules);
}
Status DefaultScheduleHandler::Delete(const Conn& conn, std::uint32_t id, Ids scheduleIDs) {
  // An empty id list still goes to DeleteIds and is not turned into a delete of everything.
  return table::DeleteIds(asyncHandler_, conn, id, kSchedules.del, scheduleIDs);
}
DeviceErrors DefaultScheduleHandler::DeleteMulti(const ConnTable& conns, Ids scheduleIDs) {
  return table::DeleteIdsMulti(asyncHandler_, conns, kSchedules.del, scheduleIDs);
}
Status DefaultScheduleHandler::DeleteAll(const Conn& conn, std::uint32_t id) {
  // Uses the same command code as the delete by id; the choice of helper is what separates the
  // two.
  return table::DeleteAll(asyncHandler_, conn, id, kSchedules.del);
}
DeviceErrors DefaultScheduleHandler::DeleteAllMulti(const ConnTable& conns) {
  return table::DeleteAllMulti(asyncHandler_, conns, kSchedules.del);
}
Result<std::vector<data::VL2Schedule>> DefaultScheduleHandler::Get(const Conn& conn, std::uint32_t id) {
  // The record type is named because no argument carries it. The whole descriptor is passed, since
  // a read needs the error texts and log settings besides its code.
  return table::GetAll<data::VL2Schedule>(asyncHandler_, conn, id, kSchedules);
}

// ---------------------------------------------------------------- holiday groups

Status DefaultScheduleHandler::AddHoliday(const Conn& conn, std::uint32_t id,
                                          std::span<const data::VL2HolidayGroup> groups) {
  return table::AddRecords(asyncHandler_, conn, id, kHolidays.add, groups);
}
DeviceErrors DefaultScheduleHandler::AddHolidayMulti(const ConnTable& conns,
                                                     std::span<const data::VL2HolidayGroup> groups) {
  // The record type comes from the span, so the code must be the one for holiday groups; the
  // compiler would not catch a schedule code here.
  return table::AddRecordsMulti(asyncHandler_, conns, kHolidays.add, groups);
}
Status DefaultScheduleHandler::DeleteHoliday(const Conn& conn, std::uint32_t id, Ids groupIDs) {
  return table::DeleteIds(asyncHandler_, conn, id, kHolidays.del, groupIDs);
}
DeviceErrors DefaultScheduleHandler::DeleteHolidayMulti(const ConnTable& conns, Ids groupIDs) {
  return table::DeleteIdsMulti(asyncHandler_, conns, kHolidays.del, groupIDs);
}
Status DefaultScheduleHandler::DeleteAllHoliday(const Conn& conn, std::uint32_t id) {
  // Removes holiday groups with their own delete code; no schedule delete is sent along with it.
  return table::DeleteAll(asyncHandler_, conn, id, kHolidays.del);
}
DeviceErrors DefaultScheduleHandler::DeleteAllHolidayMulti(const ConnTable& conns) {
  return table::DeleteAllMulti(asyncHandler_, conns, kHolidays.del);
}
Result<std::vector<data::VL2HolidayGroup>> DefaultScheduleHandler::GetHoliday(const Conn& conn, std::uint32_t id) {
  // The template type and the descriptor must name the same kind, or the reply would be decoded
  // with the wrong record size: 1176 bytes for a holiday group, 2432 for a schedule.
  return table::GetAll<data::VL2HolidayGroup>(asyncHandler_, conn, id, kHolidays);
}

}  // namespace relvane::proto::command::schedule
