#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/record/record.h"

// Schedules and holiday groups as a device stores them. A schedule is weekly
// (seven day plans) or daily (a start date and up to 90 day plans), both kept
// in one area that IsDaily selects, plus up to four holiday plans; a day plan
// has up to five time periods. A holiday group lists up to 128 dates. Times
// and dates are the device's numbers: the gateway never reads them.
namespace relvane::proto::command::schedule::data {

inline constexpr std::size_t kNameSize = 144;
inline constexpr std::size_t kMaxPeriods = 5;
inline constexpr std::size_t kWeekDays = 7;
inline constexpr std::size_t kMaxDays = 90;
inline constexpr std::size_t kMaxHolidaySchedules = 4;
inline constexpr std::size_t kMaxHolidays = 128;

struct VL2TimePeriod {
  static constexpr std::size_t kSize = 4;
  std::int16_t StartTime = 0;
  std::int16_t EndTime = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("StartTime", &VL2TimePeriod::StartTime), Field("EndTime", &VL2TimePeriod::EndTime)};
  }
  bool operator==(const VL2TimePeriod&) const = default;
};

struct VL2DaySchedule {
  static constexpr std::size_t kSize = 24;
  std::uint8_t NumPeriods = 0;
  std::array<std::uint8_t, 3> Reserved{};
  std::array<VL2TimePeriod, kMaxPeriods> Periods{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2DaySchedule;
    return FieldList{Field("NumPeriods", &R::NumPeriods), ReservedField("Reserved", &R::Reserved),
                      Field("Periods", &R::Periods)};
  }
  bool operator==(const VL2DaySchedule&) const = default;
};

// The weekly form: seven day plans, no count (a day without a plan has no
// periods).
struct VL2WeeklySchedule {
  static constexpr std::size_t kSize = 168;
  std::array<VL2DaySchedule, kWeekDays> Schedules{};
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Schedules", &VL2WeeklySchedule::Schedules)};
  }
  bool operator==(const VL2WeeklySchedule&) const = default;
};

// The daily form: a start date and NumDays day plans.
struct VL2DailySchedule {
  static constexpr std::size_t kSize = 2168;
  std::uint32_t StartDate = 0;
  std::uint8_t NumDays = 0;
  std::array<std::uint8_t, 3> Reserved{};
  std::array<VL2DaySchedule, kMaxDays> Schedules{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2DailySchedule;
    return FieldList{Field("StartDate", &R::StartDate), Field("NumDays", &R::NumDays),
                      ReservedField("Reserved", &R::Reserved), Field("Schedules", &R::Schedules)};
  }
  bool operator==(const VL2DailySchedule&) const = default;
};

// A holiday group and the day plan used on its dates.
struct VL2HolidaySchedule {
  static constexpr std::size_t kSize = 28;
  std::uint32_t GroupID = 0;
  VL2DaySchedule Schedule;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("GroupID", &VL2HolidaySchedule::GroupID),
                      Field("Schedule", &VL2HolidaySchedule::Schedule)};
  }
  bool operator==(const VL2HolidaySchedule&) const = default;
};

struct VL2Schedule {
  static constexpr std::size_t kSize = 2432;
  std::uint32_t ID = 0;
  util::record::FixedText<kNameSize> Name{};
  std::uint8_t IsDaily = 0;  // 1: ScheduleData holds the daily form; anything else: the weekly one
  std::uint8_t NumHolidaySchedules = 0;
  std::array<std::uint8_t, 2> Reserved{};
  std::array<std::uint8_t, VL2DailySchedule::kSize> ScheduleData{};
  std::array<VL2HolidaySchedule, kMaxHolidaySchedules> HolidaySchedules{};

  // The area written and read as one of its two forms. The weekly form takes
  // its first 168 bytes and leaves the rest as it is.
  void SetWeeklySchedule(const VL2WeeklySchedule& weekly) {
    util::record::Store(ScheduleData.data(), weekly);
    IsDaily = 0;
  }
  void SetDailySchedule(const VL2DailySchedule& daily) {
    util::record::Store(ScheduleData.data(), daily);
    IsDaily = 1;
  }
  VL2WeeklySchedule GetWeeklySchedule() const { return util::record::Load<VL2WeeklySchedule>(ScheduleData.data()); }
  VL2DailySchedule GetDailySchedule() const { return util::record::Load<VL2DailySchedule>(ScheduleData.data()); }

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2Schedule;
    return FieldList{Field("ID", &R::ID),
                      Field("Name", &R::Name),
                      Field("IsDaily", &R::IsDaily),
                      Field("NumHolidaySchedules", &R::NumHolidaySchedules),
                      ReservedField("Reserved", &R::Reserved),
                      Field("ScheduleData", &R::ScheduleData),
                      Field("HolidaySchedules", &R::HolidaySchedules)};
  }
  bool operator==(const VL2Schedule&) const = default;
};

struct VL2Holiday {
  static constexpr std::size_t kSize = 8;
  std::uint32_t Date = 0;
  std::uint8_t Recurrence = 0;  // 0 none, 1 yearly, 2 monthly, 3 weekly
  std::array<std::uint8_t, 3> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Date", &VL2Holiday::Date), Field("Recurrence", &VL2Holiday::Recurrence),
                      ReservedField("Reserved", &VL2Holiday::Reserved)};
  }
  bool operator==(const VL2Holiday&) const = default;
};

struct VL2HolidayGroup {
  static constexpr std::size_t kSize = 1176;
  std::uint32_t ID = 0;
  util::record::FixedText<kNameSize> Name{};
  std::uint8_t NumHolidays = 0;
  std::array<std::uint8_t, 3> Reserved{};
  std::array<VL2Holiday, kMaxHolidays> Holidays{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2HolidayGroup;
    return FieldList{Field("ID", &R::ID), Field("Name", &R::Name), Field("NumHolidays", &R::NumHolidays),
                      ReservedField("Reserved", &R::Reserved), Field("Holidays", &R::Holidays)};
  }
  bool operator==(const VL2HolidayGroup&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using ScheduleRecords = util::record::List<VL2TimePeriod, VL2DaySchedule, VL2WeeklySchedule, VL2DailySchedule,
                                           VL2HolidaySchedule, VL2Schedule, VL2Holiday, VL2HolidayGroup>;

}  // namespace relvane::proto::command::schedule::data
