// The daylight-saving settings: validation and both conversions.

#include <gtest/gtest.h>

#include <string>

#include "gateway/service/time/impl/convert.h"

namespace relvane::gateway::service {
namespace {

namespace data = proto::command::config::data;

// Touching both times through mutable_ makes them present, which validation requires, even though
// the end gets no more than an hour. The ordinal comes in as an int so that a test can pass
// numbers that have no enumerator.
qnex::time::DSTSchedule Schedule(std::uint32_t year, int ordinal, std::int32_t offset) {
  qnex::time::DSTSchedule s;
  s.mutable_starttime()->set_year(year);
  s.mutable_starttime()->set_ordinal(static_cast<qnex::time::Ordinal>(ordinal));
  s.mutable_starttime()->set_month(qnex::time::MONTH_MARCH);
  s.mutable_endtime()->set_hour(24);
  s.set_timeoffset(offset);
  return s;
}

TEST(DSTConvert, ValidationRefusesWhatTheRecordCannotHold) {
  qnex::time::DSTConfig two;
  *two.add_schedules() = Schedule(2024, -1, 3600);
  *two.add_schedules() = Schedule(2025, 0, 10800);
  // The variants are copies of the valid pair with one change each, so a refusal can come from
  // nothing else. The start is removed at index 1 and the end at index 0, which shows that the
  // errors count schedules from zero.
  auto three = two;
  *three.add_schedules() = Schedule(2026, 1, 0);
  auto noStart = two;
  noStart.mutable_schedules(1)->clear_starttime();
  auto noEnd = two;
  noEnd.mutable_schedules(0)->clear_endtime();
  const qnex::time::DSTConfig none;

  struct Case {
    std::string name;
    // Points at the locals above, which outlive the loop; a pointer is needed because a null
    // config is one of the cases.
    const qnex::time::DSTConfig* config;
    std::string error;
  } cases[] = {
      {"no config", nullptr, "DST config should not be null"},
      {"no schedules", &none, ""},
      {"two", &two, ""},
      {"three", &three, "Too many DST schedules: 3 > 2"},
      {"a schedule without its start", &noStart, "DST schedule 1 has no start time"},
      {"a schedule without its end", &noEnd, "DST schedule 0 has no end time"},
  };
  for (const auto& c : cases) {
    auto st = time::impl::validateDSTConfig(c.config);
    // Success is mapped to an empty string, so accepted and refused configs share one comparison.
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error) << c.name;
  }
}

TEST(DSTConvert, BothWays) {
  qnex::time::DSTConfig c;
  *c.add_schedules() = Schedule(65535, -1, 10800);
  const auto rec = *time::impl::convertToVL2DSTConfig(c);
  EXPECT_EQ(rec.NumSchedules, 1);
  // March is stored as 2 and the last ordinal as -1, so the ordinal field has to be signed.
  EXPECT_EQ(rec.Schedules[0].StartTime, (data::VL2WeekTime{65535, 2, -1, 0, 0, 0, 0}));
  EXPECT_EQ(rec.Schedules[0].EndTime.Hour, 24);
  EXPECT_EQ(rec.Schedules[0].TimeOffset, 10800);  // outside the published range, sent as it is
  // The slot past the count must stay at its defaults, so nothing left over reaches the device.
  EXPECT_EQ(rec.Schedules[1], data::VL2DSTSchedule{});

  data::VL2DSTConfig dev = rec;
  dev.Schedules[1].TimeOffset = 5;  // beyond the count: not read
  auto read = time::impl::convertToDSTConfig(dev);
  ASSERT_EQ(read.schedules_size(), 1);
  EXPECT_EQ(read.schedules(0).starttime().ordinal(), qnex::time::ORDINAL_LAST);
  EXPECT_EQ(read.schedules(0).starttime().year(), 65535u);

  dev.NumSchedules = 5;  // more than the record holds: the two it has
  EXPECT_EQ(time::impl::convertToDSTConfig(dev).schedules_size(), 2);
  // A count of zero gives an empty list although both slots hold data: the count decides, not the
  // contents.
  dev.NumSchedules = 0;
  EXPECT_EQ(time::impl::convertToDSTConfig(dev).schedules_size(), 0);

  // A value its field cannot hold is refused, not cut.
  c.mutable_schedules(0)->mutable_starttime()->set_year(65536);
  EXPECT_EQ(time::impl::convertToVL2DSTConfig(c).error().Text(), "Too large year: 65536 > 65535");
  // The year is made valid again before the minute is broken. With two bad fields the text would
  // depend on the order of the checks.
  c.mutable_schedules(0)->mutable_starttime()->set_year(2024);
  c.mutable_schedules(0)->mutable_endtime()->set_minute(256);
  EXPECT_EQ(time::impl::convertToVL2DSTConfig(c).error().Text(), "Too large minute: 256 > 255");
  c.mutable_schedules(0)->mutable_endtime()->set_minute(0);
  // One below the range of a signed byte; cut to 8 bits, -129 would turn into 127.
  c.mutable_schedules(0)->mutable_starttime()->set_ordinal(static_cast<qnex::time::Ordinal>(-129));
  EXPECT_EQ(time::impl::convertToVL2DSTConfig(c).error().Text(), "Too small ordinal: -129 < -128");
}

}  // namespace
}  // namespace relvane::gateway::service
