/*
 * Checks daylight-saving schedules and converts them between the API message and the fixed-size
 * device record. For a write, validateDSTConfig has to pass before convertToVL2DSTConfig, because
 * the conversion does not test whether the start and end moments are present. Reading back takes
 * only the entries that the record counts.
 */
#include "gateway/service/time/impl/convert.h"

#include <algorithm>

#include "gateway/service/checked.h"
#include "util/log/log.h"
#include "util/record/record.h"

namespace relvane::gateway::service::time::impl {

namespace data = proto::command::config::data;

namespace {

// The record is returned even when a value did not fit. The failure stays in the caller's Checked,
// so the result may be used only after Finish has succeeded.
data::VL2WeekTime ToRecord(Checked& in, const qnex::time::WeekTime& t) {
  data::VL2WeekTime r;
  in.Set(r.Year, "year", t.year());
  in.Set(r.Month, "month", t.month());
  in.Set(r.Ordinal, "ordinal", t.ordinal());
  in.Set(r.Weekday, "weekday", t.weekday());
  in.Set(r.Hour, "hour", t.hour());
  in.Set(r.Minute, "minute", t.minute());
  in.Set(r.Second, "second", t.second());
  return r;
}

void FromRecord(const data::VL2WeekTime& r, qnex::time::WeekTime& t) {
  t.set_year(r.Year);
  t.set_month(static_cast<qnex::time::Month>(r.Month));
  t.set_ordinal(static_cast<qnex::time::Ordinal>(r.Ordinal));
  t.set_weekday(static_cast<qnex::time::Weekday>(r.Weekday));
  t.set_hour(r.Hour);
  t.set_minute(r.Minute);
  t.set_second(r.Second);
}

// A present configuration with no schedules passes and later becomes a record with a count of 0.
util::err::Status Check(const qnex::time::DSTConfig* config) {
  if (config == nullptr) return util::err::Fail("DST config should not be null");
  if (auto st = CountFits("DST schedules", static_cast<std::size_t>(config->schedules_size()), data::kMaxDSTSchedules);
      !st)
    return st;
  // The record has no way to mark a missing moment: an absent one would be
  // written as midnight of January's first Sunday.
  for (int i = 0; i < config->schedules_size(); ++i) {
    // The index in the messages starts at 0: if the second schedule lacks its end, the text is
    // "DST schedule 1 has no end time".
    const auto& s = config->schedules(i);
    if (!s.has_starttime()) return util::err::Fail(util::err::Errorf("DST schedule {} has no start time", i));
    if (!s.has_endtime()) return util::err::Fail(util::err::Errorf("DST schedule {} has no end time", i));
  }
  return util::err::Ok();
}

}  // namespace

util::err::Status validateDSTConfig(const qnex::time::DSTConfig* config) {
  auto st = Check(config);
  if (!st) util::log::Error(st.error().Text());
  return st;
}

util::err::Result<data::VL2DSTConfig> convertToVL2DSTConfig(const qnex::time::DSTConfig& c) {
  data::VL2DSTConfig rec;
  Checked in;
  const auto n = in.Count("DST schedules", c.schedules(), data::kMaxDSTSchedules);
  in.Set(rec.NumSchedules, "DST schedules", n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = At(c.schedules(), i);
    // The braces evaluate in order, so start fields are checked before end fields. TimeOffset
    // skips Checked; brace initialisation does not compile if that copy could narrow.
    rec.Schedules[i] = {.StartTime = ToRecord(in, s.starttime()), .EndTime = ToRecord(in, s.endtime()),
                        .TimeOffset = s.timeoffset()};
  }
  return std::move(in).Finish(rec);
}

qnex::time::DSTConfig convertToDSTConfig(const data::VL2DSTConfig& rec) {
  qnex::time::DSTConfig c;
  for (const auto& s : util::record::Used(rec.Schedules, rec.NumSchedules)) {
    auto* out = c.add_schedules();
    FromRecord(s.StartTime, *out->mutable_starttime());
    FromRecord(s.EndTime, *out->mutable_endtime());
    out->set_timeoffset(s.TimeOffset);
  }
  return c;
}

}  // namespace relvane::gateway::service::time::impl
