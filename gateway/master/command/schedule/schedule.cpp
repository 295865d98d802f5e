// Schedules and holiday groups.

#include "gateway/master/command/domains.h"

#include "gateway/service/schedule/impl/schedule_impl.h"
#include "service/schedule/schedule.impl.pb.h"

namespace relvane::gateway::master::command::schedule {

namespace {

// The single and the Multi form of an operation are separate methods, so each needs its own row
// and error text; a row for one does not cover the other.
constexpr Row kRows[] = {
    {"GetHolidayList", "Cannot get holiday list"},
    {"AddHoliday", "Cannot add holiday"},
    {"AddHolidayMulti", "Cannot add holiday multi"},
    {"DeleteHoliday", "Cannot delete holiday"},
    {"DeleteHolidayMulti", "Cannot delete holiday multi"},
    {"DeleteAllHoliday", "Cannot delete all holiday"},
    {"DeleteAllHolidayMulti", "Cannot delete all holiday multi"},
};

}  // namespace

Domain GetDomain() {
  // The kListRows rows come first, then the holiday rows above.
  return MakeDomain<qnex::schedule::ScheduleCalls>(service::schedule::impl::GetScheduleImpl(), {kListRows, kRows});
}

}  // namespace relvane::gateway::master::command::schedule
