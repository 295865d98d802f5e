#pragma once

#include "gateway/service/checked.h"

#include "proto/command/schedule/data/schedule.h"
#include "service/schedule/schedule.pb.h"
#include "util/err/error.h"

// Schedules and holiday groups between the API and the device records.
// Towards the device a list longer than its record's array is refused ("Too
// many <what>: <n> > <max>"): the entries past it would be lost; towards the
// client a count read from a device is taken only up to the record's capacity.
namespace relvane::gateway::service::schedule::impl {

namespace data = proto::command::schedule::data;
using Schedules = google::protobuf::RepeatedPtrField<qnex::schedule::ScheduleInfo>;
using HolidayGroups = google::protobuf::RepeatedPtrField<qnex::schedule::HolidayGroup>;

// The first group with more than 128 holidays:
// "Too many holidays for %v: %v > %v" (its ID, its count, 128).
util::err::Status checkHolidayGroups(const HolidayGroups& groups);

// Every time and recurrence that reaches a record fits its field; otherwise
// "Too large <where>: %v > %v" (or "Too small ... < %v" for times).
util::err::Status CheckSchedules(const Schedules& schedules);
util::err::Status CheckHolidayGroups(const HolidayGroups& groups);

util::err::Result<data::VL2Schedule> convertToVL2Schedule(const qnex::schedule::ScheduleInfo& schedule);
data::VL2DaySchedule convertToVL2DaySchedule(Checked& in, const qnex::schedule::DaySchedule& day);
util::err::Result<data::VL2HolidayGroup> convertToVL2Holiday(const qnex::schedule::HolidayGroup& group);

qnex::schedule::ScheduleInfo convertToSchedule(const data::VL2Schedule& record);
qnex::schedule::DaySchedule convertToDaySchedule(const data::VL2DaySchedule& record);
qnex::schedule::HolidayGroup convertToHoliday(const data::VL2HolidayGroup& record);

}  // namespace relvane::gateway::service::schedule::impl
