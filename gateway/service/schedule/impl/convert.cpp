/*
 * Translates schedules and holiday groups in both directions between protobuf messages and
 * fixed-size device records. Towards the device there are two passes: the Check functions walk the
 * message and name the full path of a value its field cannot hold, then the convertToVL2 functions
 * fill a record through a Checked collector whose Finish yields the record or the error. Daily
 * plans, weekly plans and holidays share one day converter in each direction. Towards the API no
 * step reports an error.
 */
#include "gateway/service/schedule/impl/convert.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "util/log/log.h"

namespace relvane::gateway::service::schedule::impl {

namespace {

using util::err::Status;

// The periods of a day plan (more than the record holds are refused when
// converted).
Status DayFits(const qnex::schedule::DaySchedule& day, const std::string& at) {
  for (int i = 0; i < day.periods_size(); ++i) {
    const auto& p = day.periods(i);
    // The path grows as the calls nest: for the second period of the first weekly day in the first
    // schedule it is "schedules[0].weekly.daySchedules[0].periods[1].", to which the field name is
    // added.
    const std::string period = fmt::format("{}periods[{}].", at, i);
    // Times are held in signed 16 bits, so 32767 passes and 32768 is refused.
    if (auto st = FirstFailure({Fits<std::int16_t>(period + "startTime", p.starttime()),
                                Fits<std::int16_t>(period + "endTime", p.endtime())});
        !st)
      return st;
  }
  return {};
}

template <typename Days>
Status DaysFit(const Days& days, const std::string& at) {
  for (int i = 0; i < days.size(); ++i) {
    if (auto st = DayFits(days[i], fmt::format("{}daySchedules[{}].", at, i)); !st) return st;
  }
  return {};
}

// Chooses daily before weekly exactly as convertToVL2Schedule does, so the form checked is the
// form converted. A schedule with neither form has only its holidays checked.
Status ScheduleFits(const qnex::schedule::ScheduleInfo& s, const std::string& at) {
  if (s.has_daily()) {
    if (auto st = DaysFit(s.daily().dayschedules(), at + "daily."); !st) return st;
  } else if (s.has_weekly()) {
    if (auto st = DaysFit(s.weekly().dayschedules(), at + "weekly."); !st) return st;
  }
  for (int i = 0; i < s.holidays_size(); ++i) {
    if (auto st = DayFits(s.holidays(i).dayschedule(), fmt::format("{}holidays[{}].daySchedule.", at, i)); !st)
      return st;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- checks

Status checkHolidayGroups(const HolidayGroups& groups) {
  for (const auto& g : groups) {
    // The limit itself is allowed: 128 holidays pass and 129 are refused. The size is a signed
    // int, hence the cast before the comparison.
    if (static_cast<std::size_t>(g.holidays_size()) > data::kMaxHolidays)
      return util::err::Fail(
          util::err::Errorf("Too many holidays for {}: {} > {}", g.id(), g.holidays_size(), data::kMaxHolidays));
  }
  return {};
}

Status CheckSchedules(const Schedules& schedules) {
  for (int i = 0; i < schedules.size(); ++i) {
    if (auto st = ScheduleFits(schedules[i], fmt::format("schedules[{}].", i)); !st) return st;
  }
  return {};
}

Status CheckHolidayGroups(const HolidayGroups& groups) {
  for (int i = 0; i < groups.size(); ++i) {
    const auto& holidays = groups[i].holidays();
    for (int j = 0; j < holidays.size(); ++j) {
      // The enum is checked as a plain number because a message can carry a value without a name.
      // Cut to 8 bits, 256 would become 0, a different recurrence.
      auto st = Fits<std::uint8_t>(fmt::format("groups[{}].holidays[{}].recurrence", i, j),
                                   AsInteger(holidays[j].recurrence()));
      if (!st) return st;
    }
  }
  return {};
}

// ---------------------------------------------------------------- API to device

data::VL2DaySchedule convertToVL2DaySchedule(Checked& in, const qnex::schedule::DaySchedule& day) {
  data::VL2DaySchedule r;
  // The loop runs to n and not to periods_size(), because Periods is a fixed array inside the
  // record. The collector belongs to the caller, so a refusal in this day surfaces in the caller's
  // Finish; the record returned here says nothing about success.
  const auto n = in.Count("time periods", day.periods(), data::kMaxPeriods);
  in.Set(r.NumPeriods, "time periods", n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = At(day.periods(), i);
    in.Set(r.Periods[i].StartTime, "startTime", p.starttime());
    in.Set(r.Periods[i].EndTime, "endTime", p.endtime());
  }
  return r;
}

util::err::Result<data::VL2Schedule> convertToVL2Schedule(const qnex::schedule::ScheduleInfo& s) {
  data::VL2Schedule r;
  Checked in;
  r.ID = s.id();
  const auto h = in.Count(fmt::format("holiday scheduls for {}", s.id()), s.holidays(), data::kMaxHolidaySchedules);
  in.Set(r.NumHolidaySchedules, "holiday schedules", h);
  in.SetLabel(r.Name, s.name());
  if (s.has_daily()) {
    // The plan is completed in a local and then stored through the setter, as the record is read
    // back in only one of the two forms.
    data::VL2DailySchedule daily;
    daily.StartDate = s.daily().startdate();
    const auto d = in.Count(fmt::format("days for {}", s.daily().startdate()), s.daily().dayschedules(), data::kMaxDays);
    in.Set(daily.NumDays, "days", d);
    for (std::size_t i = 0; i < d; ++i) daily.Schedules[i] = convertToVL2DaySchedule(in, At(s.daily().dayschedules(), i));
    r.SetDailySchedule(daily);
  } else if (s.has_weekly()) {
    data::VL2WeeklySchedule weekly;
    // A week is stored without a count. A shorter list therefore reads back with as many day plans
    // as the record has, the missing ones included.
    const auto d = in.Count("days for weekly", s.weekly().dayschedules(), data::kWeekDays);
    for (std::size_t i = 0; i < d; ++i) weekly.Schedules[i] = convertToVL2DaySchedule(in, At(s.weekly().dayschedules(), i));
    r.SetWeeklySchedule(weekly);
  }
  // Neither form: IsDaily 0 and an empty area, read back as a week without plans.
  for (std::size_t i = 0; i < h; ++i) {
    const auto& hs = At(s.holidays(), i);
    r.HolidaySchedules[i] = {.GroupID = hs.groupid(), .Schedule = convertToVL2DaySchedule(in, hs.dayschedule())};
  }
  // The steps above do not stop at a refused value; the collector is asked only here. The record
  // must not be used before Finish has accepted it.
  return std::move(in).Finish(std::move(r));
}

util::err::Result<data::VL2HolidayGroup> convertToVL2Holiday(const qnex::schedule::HolidayGroup& g) {
  data::VL2HolidayGroup r;
  Checked in;
  r.ID = g.id();
  in.SetLabel(r.Name, g.name());
  const auto n = in.Count(fmt::format("holidays for {}", g.id()), g.holidays(), data::kMaxHolidays);
  in.Set(r.NumHolidays, "holidays", n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& hd = At(g.holidays(), i);
    r.Holidays[i].Date = hd.date();
    in.Set(r.Holidays[i].Recurrence, "recurrence", hd.recurrence());
  }
  return std::move(in).Finish(std::move(r));
}

// ---------------------------------------------------------------- device to API

qnex::schedule::DaySchedule convertToDaySchedule(const data::VL2DaySchedule& r) {
  qnex::schedule::DaySchedule day;
  for (const auto& p : util::record::Used(r.Periods, r.NumPeriods)) {
    auto* period = day.add_periods();
    period->set_starttime(p.StartTime);
    period->set_endtime(p.EndTime);
  }
  return day;
}

qnex::schedule::ScheduleInfo convertToSchedule(const data::VL2Schedule& r) {
  qnex::schedule::ScheduleInfo s;
  s.set_id(r.ID);
  s.set_name(r.Name.Text());
  // Only the value 1 selects the daily form; 0 and every other value are read as a week.
  if (r.IsDaily == 1) {
    const auto daily = r.GetDailySchedule();
    auto* out = s.mutable_daily();
    out->set_startdate(daily.StartDate);
    for (const auto& d : util::record::Used(daily.Schedules, daily.NumDays)) *out->add_dayschedules() = convertToDaySchedule(d);
  } else {
    const auto weekly = r.GetWeeklySchedule();
    auto* out = s.mutable_weekly();
    // Days without periods are kept, because a day is known by its position: dropping one would
    // move the later days forward, and converting back would store them under the wrong day.
    for (const auto& d : weekly.Schedules) *out->add_dayschedules() = convertToDaySchedule(d);
  }
  for (const auto& h : util::record::Used(r.HolidaySchedules, r.NumHolidaySchedules)) {
    auto* out = s.add_holidays();
    out->set_groupid(h.GroupID);
    *out->mutable_dayschedule() = convertToDaySchedule(h.Schedule);
  }
  return s;
}

qnex::schedule::HolidayGroup convertToHoliday(const data::VL2HolidayGroup& r) {
  qnex::schedule::HolidayGroup g;
  g.set_id(r.ID);
  g.set_name(r.Name.Text());
  for (const auto& h : util::record::Used(r.Holidays, r.NumHolidays)) {
    auto* out = g.add_holidays();
    out->set_date(h.Date);
    // A recurrence read from the device is passed on as its number, even if the enum has no name
    // for it.
    out->set_recurrence(static_cast<qnex::schedule::HolidayRecurrence>(h.Recurrence));
  }
  return g;
}

}  // namespace relvane::gateway::service::schedule::impl
