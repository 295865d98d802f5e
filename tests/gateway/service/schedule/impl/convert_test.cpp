// Schedules and holiday groups between the API and the device records, and
// the checks before any device is contacted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "gateway/service/schedule/impl/convert.h"
#include "tests/support/call.h"

namespace relvane::gateway::service::schedule::impl {
namespace {

using test::FromText;

using google::protobuf::util::MessageDifferencer;


// Builds text-format periods with start times 0 to n-1, so a lost or reordered period shows up in
// a comparison. The end time of -1 keeps a negative value in the round trips.
std::string Periods(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "periods { startTime: " + std::to_string(i) + " endTime: -1 } ";
  return s;
}

// Each day holds one period, which lets a test tell a converted day from an empty slot by its
// NumPeriods of 1.
std::string Days(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "daySchedules { " + Periods(1) + "} ";
  return s;
}

TEST(ConvertSchedule, RoundTripBothForms) {
  // Seven days fill the weekly array exactly, and the holiday carries two periods of its own, so
  // the nested day schedule is compared as well.
  auto weekly = FromText<qnex::schedule::ScheduleInfo>(
      "ID: 3 name: \"Office\" weekly { " + Days(7) + "} holidays { groupID: 9 daySchedule { " + Periods(2) + "} }");
  auto back = convertToSchedule(*convertToVL2Schedule(weekly));
  EXPECT_TRUE(MessageDifferencer::Equals(back, weekly)) << back.DebugString();

  auto daily = FromText<qnex::schedule::ScheduleInfo>("ID: 4 daily { startDate: 5 " + Days(3) + "}");
  auto rec = *convertToVL2Schedule(daily);
  // The daily form is marked by IsDaily 1. Three days are given, and the count has to follow the
  // list, not the size of the array, or the comparison below would see extra empty days.
  EXPECT_EQ(rec.IsDaily, 1);
  EXPECT_EQ(rec.GetDailySchedule().NumDays, 3);
  back = convertToSchedule(rec);
  EXPECT_TRUE(MessageDifferencer::Equals(back, daily)) << back.DebugString();

  // Neither form: a week of empty days.
  auto none = convertToSchedule(*convertToVL2Schedule(FromText<qnex::schedule::ScheduleInfo>("ID: 5")));
  ASSERT_TRUE(none.has_weekly());
  ASSERT_EQ(none.weekly().dayschedules_size(), 7);
  EXPECT_EQ(none.weekly().dayschedules(6).periods_size(), 0);
}

TEST(ConvertSchedule, LongListsAreRefused) {
  // One past each array: refused, the entries past it would be lost.
  auto s = FromText<qnex::schedule::ScheduleInfo>(
      "ID: 3 daily { startDate: 5 " + Days(90) + "} holidays {} holidays {} holidays {} holidays {} holidays {}");
  // The 90 days fit exactly, so the fifth holiday is the one thing wrong here. The number 3 in the
  // text is the schedule's ID.
  EXPECT_EQ(convertToVL2Schedule(s).error().Text(), "Too many holiday scheduls for 3: 5 > 4");
  // With one holiday removed, both lists are exactly at their limits, 4 holidays and 90 days, and
  // the same message is accepted.
  s.mutable_holidays()->RemoveLast();
  auto rec = convertToVL2Schedule(s);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->NumHolidaySchedules, 4);
  EXPECT_EQ(rec->GetDailySchedule().NumDays, 90);
  // The 91st day tips the list over. The 5 in this refusal is the start date of the daily form,
  // not the schedule's ID, which is 3.
  s.mutable_daily()->add_dayschedules();
  EXPECT_EQ(convertToVL2Schedule(s).error().Text(), "Too many days for 5: 91 > 90");
  auto week = FromText<qnex::schedule::ScheduleInfo>("weekly { " + Days(8) + "}");
  EXPECT_EQ(convertToVL2Schedule(week).error().Text(), "Too many days for weekly: 8 > 7");
  week.mutable_weekly()->mutable_dayschedules()->RemoveLast();
  // Index 6 is the last slot of the week. Its single period proves that the seventh day was copied
  // and not left at its default.
  EXPECT_EQ(convertToVL2Schedule(week)->GetWeeklySchedule().Schedules[6].NumPeriods, 1);
  // The day conversion returns no result of its own here: it records a failure in the Checked
  // object, and the caller must ask Status() afterwards. 256 is a telling count, since it would
  // turn into 0 if cut to eight bits.
  Checked in;
  convertToVL2DaySchedule(in, FromText<qnex::schedule::DaySchedule>(Periods(256)));
  EXPECT_EQ(in.Status().error().Text(), "Too many time periods: 256 > 5");
}

// Counts in a device record are input, not fact. Each one here is larger than its array, and the
// reading side must stop at the array's end instead of refusing the record or reading past it.
TEST(ConvertSchedule, RecordsFromTheDevice) {
  data::VL2Schedule rec;
  rec.IsDaily = 2;  // anything but 1 is the weekly form
  data::VL2WeeklySchedule week;
  // Six periods are claimed where five fit. The values go into the last slot, index 4, to show
  // that the clamped read still reaches it and keeps negative times.
  week.Schedules[0].NumPeriods = 6;
  week.Schedules[0].Periods[4] = {-1, -25536};
  rec.SetWeeklySchedule(week);
  // Written again after SetWeeklySchedule, so that the conversion sees 2 whatever the setter left
  // in the field.
  rec.IsDaily = 2;
  rec.NumHolidaySchedules = 9;
  auto s = convertToSchedule(rec);
  ASSERT_TRUE(s.has_weekly());
  ASSERT_EQ(s.weekly().dayschedules(0).periods_size(), 5);
  EXPECT_EQ(s.weekly().dayschedules(0).periods(4).starttime(), -1);
  EXPECT_EQ(s.weekly().dayschedules(0).periods(4).endtime(), -25536);
  EXPECT_EQ(s.holidays_size(), 4);

  data::VL2DailySchedule daily;
  daily.NumDays = 200;
  // IsDaily was 2 before this call, yet the record must now read as daily, so the setter has to
  // put the flag to 1 itself. The 200 claimed days are cut to 90.
  rec.SetDailySchedule(daily);
  EXPECT_EQ(convertToSchedule(rec).daily().dayschedules_size(), 90);

  data::VL2HolidayGroup g;
  g.NumHolidays = 255;
  // The recurrence goes through as a bare number: 200 must come back as 200, whether or not the
  // enum has a name for it.
  g.Holidays[0].Recurrence = 200;
  auto group = convertToHoliday(g);
  EXPECT_EQ(group.holidays_size(), 128);
  EXPECT_EQ(static_cast<int>(group.holidays(0).recurrence()), 200);
}

TEST(CheckSchedules, TimesAndRecurrencesThatDoNotFitAreRefused) {
  // An empty error means the schedule is accepted. The first case sits on both ends of the signed
  // 16-bit range, and the others step outside it in each place a period can occur.
  struct Case {
    std::string schedule;
    std::string error;
  };
  const std::vector<Case> cases{
      {"weekly { daySchedules { periods { startTime: -32768 endTime: 32767 } } }", ""},
      {"weekly { daySchedules {} daySchedules { periods {} periods { startTime: 40000 } } }",
       "Too large schedules[0].weekly.daySchedules[1].periods[1].startTime: 40000 > 32767"},
      {"daily { daySchedules { periods { endTime: -40000 } } }",
       "Too small schedules[0].daily.daySchedules[0].periods[0].endTime: -40000 < -32768"},
      {"holidays { daySchedule { periods { startTime: 70000 } } }",
       "Too large schedules[0].holidays[0].daySchedule.periods[0].startTime: 70000 > 32767"},
      // A sixth period is refused with the list, so its values are checked too.
      {"weekly { daySchedules { " + Periods(5) + " periods { startTime: 70000 } } }",
       "Too large schedules[0].weekly.daySchedules[0].periods[5].startTime: 70000 > 32767"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule);
    // One schedule per list, which is why each expected path begins with schedules[0]. The path
    // must lead to the exact field, with indexes counted from zero.
    Schedules schedules;
    *schedules.Add() = FromText<qnex::schedule::ScheduleInfo>(c.schedule);
    auto st = CheckSchedules(schedules);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }

  HolidayGroups groups;
  auto* g = groups.Add();
  g->set_id(7);
  // 128 default holidays fill the group exactly, so the next one added is the first too many.
  for (int i = 0; i < 128; ++i) g->add_holidays();
  EXPECT_TRUE(checkHolidayGroups(groups).has_value());
  // This entry is wrong twice, as one holiday too many and with a recurrence above 255. The count
  // is what gets reported.
  g->add_holidays()->set_recurrence(static_cast<qnex::schedule::HolidayRecurrence>(257));
  auto st = checkHolidayGroups(groups);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Too many holidays for 7: 129 > 128");
  g->mutable_holidays()->RemoveLast();
  g->mutable_holidays(3)->set_recurrence(static_cast<qnex::schedule::HolidayRecurrence>(257));
  // CheckHolidayGroups is a different function from the checkHolidayGroups called above; the names
  // differ in one capital. This one reports the recurrence with its path. Cut to a byte, 257 would
  // pass as 1.
  st = CheckHolidayGroups(groups);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Too large groups[0].holidays[3].recurrence: 257 > 255");
}

}  // namespace
}  // namespace relvane::gateway::service::schedule::impl
