// Schedules and holiday groups.

#include "gateway/master/command/domains.h"

#include "gateway/service/schedule/impl/schedule.h"
#include "service/schedule/schedule.svc.pb.h"

namespace relvane::gateway::master::command::schedule {

namespace {

constexpr Row kRows[] = {
    {"GetList", "Cannot get list"},
    {"Add", "Cannot add"},
    {"AddMulti", "Cannot add multi"},
    {"Delete", "Cannot delete"},
    {"DeleteMulti", "Cannot delete multi"},
    {"DeleteAll", "Cannot delete all"},
    {"DeleteAllMulti", "Cannot delete all multi"},
    {"GetHolidayList", "Cannot get holiday list"},
    {"AddHoliday", "Cannot add holiday"},
    {"AddHolidayMulti", "Cannot add holiday multi"},
    {"DeleteHoliday", "Cannot delete holiday"},
    {"DeleteHolidayMulti", "Cannot delete holiday multi"},
    {"DeleteAllHoliday", "Cannot delete all holiday"},
    {"DeleteAllHolidayMulti", "Cannot delete all holiday multi"},
};

}  // namespace

Domain GetDomain() { return MakeDomain<qnex::schedule::ScheduleCalls>(service::schedule::impl::GetScheduleImpl(), kRows); }

}  // namespace relvane::gateway::master::command::schedule
