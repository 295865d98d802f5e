#include "gateway/service/time/impl/convert.h"

#include <algorithm>

#include "util/log/log.h"
#include "util/record/record.h"

namespace relvane::gateway::service::time::impl {

namespace data = proto::command::config::data;

namespace {

data::VL2WeekTime ToRecord(const qnex::time::WeekTime& t) {
  return data::VL2WeekTime{.Year = static_cast<std::uint16_t>(t.year()),
                           .Month = static_cast<std::uint8_t>(t.month()),
                           .Ordinal = static_cast<std::int8_t>(t.ordinal()),
                           .Weekday = static_cast<std::uint8_t>(t.weekday()),
                           .Hour = static_cast<std::uint8_t>(t.hour()),
                           .Minute = static_cast<std::uint8_t>(t.minute()),
                           .Second = static_cast<std::uint8_t>(t.second())};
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

util::err::Status Check(const qnex::time::DSTConfig* config) {
  if (config == nullptr) return util::err::Fail("DST config should not be null");
  if (static_cast<std::size_t>(config->schedules_size()) > data::kMaxDSTSchedules) {
    return util::err::Fail(
        util::err::Errorf("Too many DST schedules: {} > {}", config->schedules_size(), data::kMaxDSTSchedules));
  }
  // The record has no way to mark a missing moment: an absent one would be
  // written as midnight of January's first Sunday.
  for (int i = 0; i < config->schedules_size(); ++i) {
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

data::VL2DSTConfig convertToVL2DSTConfig(const qnex::time::DSTConfig& c) {
  data::VL2DSTConfig rec;
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(c.schedules_size()), data::kMaxDSTSchedules);
  rec.NumSchedules = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = c.schedules(static_cast<int>(i));
    rec.Schedules[i] = {.StartTime = ToRecord(s.starttime()), .EndTime = ToRecord(s.endtime()),
                        .TimeOffset = s.timeoffset()};
  }
  return rec;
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
