/*
 * Installs the set, get and delete commands for schedules and for holiday groups by two calls of
 * InstallTable, each given its record type, its three command codes and a lambda that returns the
 * record's ID.
 */
#include "tools/devsim/schedule.h"

#include "proto/command/schedule/data/schedule.h"
#include "tools/devsim/table.h"

namespace relvane::tools::devsim {

namespace data = proto::command::schedule::data;
namespace c = proto::packet::cmd;

void InstallSchedules(HandlerTable& t) {
  InstallTable<data::VL2Schedule>(t, c::VL2_CMD_SET_SCHEDULE, c::VL2_CMD_GET_SCHEDULE, c::VL2_CMD_DEL_SCHEDULE,
                                  [](const data::VL2Schedule& r) { return r.ID; });
  InstallTable<data::VL2HolidayGroup>(t, c::VL2_CMD_SET_HOLIDAY_GROUP, c::VL2_CMD_GET_HOLIDAY_GROUP,
                                      c::VL2_CMD_DEL_HOLIDAY_GROUP, [](const data::VL2HolidayGroup& r) { return r.ID; });
}

}  // namespace relvane::tools::devsim
