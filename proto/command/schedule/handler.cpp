#include "proto/command/schedule/handler.h"

#include <fmt/format.h>

#include "proto/command/table/table.h"
#include "proto/packet/cmd/cmd.h"

namespace relvane::proto::command::schedule {

namespace {

namespace cmd = proto::packet::cmd;
using util::err::Result;
using util::err::Status;

}  // namespace

ScheduleHandler& GetScheduleHandler() {
  static DefaultScheduleHandler* handler = new DefaultScheduleHandler(packet::GetAsyncCmdHandler());
  return *handler;
}

// ---------------------------------------------------------------- schedules

Status DefaultScheduleHandler::Add(const Conn& conn, std::uint32_t id, std::span<const data::VL2Schedule> schedules) {
  return table::AddRecords(asyncHandler_, conn, id, cmd::VL2_CMD_SET_SCHEDULE, schedules);
}
DeviceErrors DefaultScheduleHandler::AddMulti(const ConnTable& conns, std::span<const data::VL2Schedule> schedules) {
  return table::AddRecordsMulti(asyncHandler_, conns, cmd::VL2_CMD_SET_SCHEDULE, schedules);
}
Status DefaultScheduleHandler::Delete(const Conn& conn, std::uint32_t id, Ids scheduleIDs) {
  return table::DeleteIds(asyncHandler_, conn, id, cmd::VL2_CMD_DEL_SCHEDULE, scheduleIDs);
}
DeviceErrors DefaultScheduleHandler::DeleteMulti(const ConnTable& conns, Ids scheduleIDs) {
  return table::DeleteIdsMulti(asyncHandler_, conns, cmd::VL2_CMD_DEL_SCHEDULE, scheduleIDs);
}
Status DefaultScheduleHandler::DeleteAll(const Conn& conn, std::uint32_t id) {
  return table::DeleteAll(asyncHandler_, conn, id, cmd::VL2_CMD_DEL_SCHEDULE);
}
DeviceErrors DefaultScheduleHandler::DeleteAllMulti(const ConnTable& conns) {
  return table::DeleteAllMulti(asyncHandler_, conns, cmd::VL2_CMD_DEL_SCHEDULE);
}
Result<std::vector<data::VL2Schedule>> DefaultScheduleHandler::Get(const Conn& conn, std::uint32_t id) {
  auto schedules = table::GetList<data::VL2Schedule>(asyncHandler_, conn, table::Get(id, cmd::VL2_CMD_GET_SCHEDULE),
                                                     table::CmdTimeout(),
                                                     {"Cannot get schedule", "Invalid schedule list data"});
  if (schedules) conn->Log().Debug(fmt::format("Schedule list: {}", schedules->size()));
  return schedules;
}

// ---------------------------------------------------------------- holiday groups

Status DefaultScheduleHandler::AddHoliday(const Conn& conn, std::uint32_t id,
                                          std::span<const data::VL2HolidayGroup> groups) {
  return table::AddRecords(asyncHandler_, conn, id, cmd::VL2_CMD_SET_HOLIDAY_GROUP, groups);
}
DeviceErrors DefaultScheduleHandler::AddHolidayMulti(const ConnTable& conns,
                                                     std::span<const data::VL2HolidayGroup> groups) {
  return table::AddRecordsMulti(asyncHandler_, conns, cmd::VL2_CMD_SET_HOLIDAY_GROUP, groups);
}
Status DefaultScheduleHandler::DeleteHoliday(const Conn& conn, std::uint32_t id, Ids groupIDs) {
  return table::DeleteIds(asyncHandler_, conn, id, cmd::VL2_CMD_DEL_HOLIDAY_GROUP, groupIDs);
}
DeviceErrors DefaultScheduleHandler::DeleteHolidayMulti(const ConnTable& conns, Ids groupIDs) {
  return table::DeleteIdsMulti(asyncHandler_, conns, cmd::VL2_CMD_DEL_HOLIDAY_GROUP, groupIDs);
}
Status DefaultScheduleHandler::DeleteAllHoliday(const Conn& conn, std::uint32_t id) {
  return table::DeleteAll(asyncHandler_, conn, id, cmd::VL2_CMD_DEL_HOLIDAY_GROUP);
}
DeviceErrors DefaultScheduleHandler::DeleteAllHolidayMulti(const ConnTable& conns) {
  return table::DeleteAllMulti(asyncHandler_, conns, cmd::VL2_CMD_DEL_HOLIDAY_GROUP);
}
Result<std::vector<data::VL2HolidayGroup>> DefaultScheduleHandler::GetHoliday(const Conn& conn, std::uint32_t id) {
  auto groups = table::GetList<data::VL2HolidayGroup>(
      asyncHandler_, conn, table::Get(id, cmd::VL2_CMD_GET_HOLIDAY_GROUP), table::CmdTimeout(),
      {"Cannot get holiday group", "Invalid holiday group list data"});
  if (groups) conn->Log().Trace(fmt::format("Holiday group list: {}", groups->size()));
  return groups;
}

}  // namespace relvane::proto::command::schedule
