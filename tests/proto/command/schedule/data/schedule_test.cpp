/*
 * Pins the byte layout of the schedule records and the way one schedule holds either a weekly or a
 * daily form in a shared area. The small builders nest: a day goes into a week, a daily form and a
 * holiday entry, and these go into full schedules, so kDay recurs inside the longer golden
 * strings. One test checks the table; the other goes through the setters and getters, which also
 * keep IsDaily in step with the form last written.
 */
#include <gtest/gtest.h>

#include <vector>

#include "proto/command/schedule/data/schedule.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::schedule::data {
namespace {

VL2DaySchedule Day() {
  VL2DaySchedule d;
  d.NumPeriods = 2;
  d.Periods[0] = {0, 720};
  d.Periods[1] = {-1, -25536};
  return d;
}

VL2WeeklySchedule Week() {
  VL2WeeklySchedule w;
  w.Schedules[1] = Day();
  return w;
}

VL2DailySchedule Daily() {
  VL2DailySchedule d;
  d.StartDate = 0x01020304;
  d.NumDays = 3;
  d.Schedules[2] = Day();
  return d;
}

// The weekly form takes the first 168 bytes of the area; the rest stays zero.
VL2Schedule Weekly() {
  VL2Schedule s;
  s.ID = 3;
  s.Name = util::record::FixedText<144>::Of("Office");
  s.SetWeeklySchedule(Week());
  s.NumHolidaySchedules = 1;
  s.HolidaySchedules[0] = {.GroupID = 9, .Schedule = Day()};
  return s;
}

VL2Schedule DailyForm() {
  VL2Schedule s;
  s.ID = 4;
  s.SetDailySchedule(Daily());
  return s;
}

VL2HolidayGroup Group() {
  VL2HolidayGroup g;
  g.ID = 7;
  g.Name = util::record::FixedText<144>::Of("Feasts");
  g.NumHolidays = 1;
  g.Holidays[0] = {.Date = 0x0A0B0C0D, .Recurrence = 1};
  return g;
}

// A day takes 24 bytes: the count, three zero bytes, then five pairs of little-endian 16-bit
// times. 720 is 0x02d0 and shows as d002; -25536 is 0x9c40 and shows as 409c.
const std::string kDay = "02 000000 0000 d002 ffff 409c 00*12";

const std::vector<test::Golden<ScheduleRecords>> kGolden{
    {"period with negative times", VL2TimePeriod{-1, 300}, "ffff 2c01"},
    {"day", Day(), kDay},
    {"week", Week(), "00*24 " + kDay + " 00*120"},
    {"daily", Daily(), "04030201 03 000000 00*48 " + kDay + " 00*2088"},
    {"holiday schedule", VL2HolidaySchedule{.GroupID = 9, .Schedule = Day()}, "09000000 " + kDay},
    {"weekly schedule", Weekly(),
     "03000000 | 4f6666696365 00*138 | 00 | 01 | 0000 | 00*24 " + kDay + " 00*120 00*2000 | 09000000 " + kDay +
         " 00*84"},
    {"daily schedule", DailyForm(), "04000000 | 00*144 | 01 | 00 | 0000 | 04030201 03 000000 00*48 " + kDay +
                                        " 00*2088 | 00*112"},
    {"holiday", VL2Holiday{.Date = 5, .Recurrence = 3}, "05000000 03 000000"},
    {"holiday group", Group(), "07000000 | 466561737473 00*138 | 01 000000 | 0d0c0b0a 01 000000 00*1016"},
};

TEST(ScheduleRecords, Golden) { test::CheckGolden(kGolden); }

TEST(ScheduleRecords, TheAreaReadsAsTheFormItHolds) {
  auto weekly = Weekly();
  EXPECT_EQ(weekly.IsDaily, 0);
  EXPECT_EQ(weekly.GetWeeklySchedule(), Week());
  auto daily = DailyForm();
  EXPECT_EQ(daily.IsDaily, 1);
  EXPECT_EQ(daily.GetDailySchedule(), Daily());
  // Writing the weekly form over a daily one leaves the bytes after its 168.
  auto long_ = Daily();
  // Entry 20 starts at byte 8 + 20 * 24 = 488 of the area, past the weekly form's 168, so it must
  // survive the overwrite.
  long_.Schedules[20] = Day();
  daily.SetDailySchedule(long_);
  daily.SetWeeklySchedule(Week());
  EXPECT_EQ(daily.IsDaily, 0);
  EXPECT_EQ(daily.GetWeeklySchedule(), Week());
  EXPECT_EQ(daily.GetDailySchedule().Schedules[20], Day());
}

}  // namespace
}  // namespace relvane::proto::command::schedule::data
