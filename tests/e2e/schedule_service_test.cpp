// The schedule service end to end: schedules and holiday groups written to
// simulated devices (the bytes they receive), read back, deleted; refused
// requests; the multi-device conventions; devices that misbehave.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "gateway/service/multi.h"
#include "proto/command/schedule/data/schedule.h"
#include "proto/packet/cmd/cmd.h"
#include "service/schedule/schedule.grpc.pb.h"
#include "tests/support/call.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/record_golden.h"
#include "tests/support/service_test.h"
#include "util/record/record.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using tools::devsim::Device;
using tools::devsim::Fault;
using Stub = qnex::schedule::Schedule::Stub;
namespace cmd = proto::packet::cmd;
namespace data = proto::command::schedule::data;
using google::protobuf::util::MessageDifferencer;

// A weekly schedule with a plan on Monday and one holiday plan, and a daily
// one whose third day has a plan.
constexpr const char* kSchedules = R"(
  schedules { ID: 3 name: "Office"
    weekly { daySchedules {} daySchedules { periods { startTime: 0 endTime: 720 } periods { startTime: -1 endTime: -25536 } }
             daySchedules {} daySchedules {} daySchedules {} daySchedules {} daySchedules {} }
    holidays { groupID: 9 daySchedule { periods { startTime: 0 endTime: 720 } periods { startTime: -1 endTime: -25536 } } } }
  schedules { ID: 4
    daily { startDate: 0x01020304 daySchedules {} daySchedules {}
            daySchedules { periods { startTime: 0 endTime: 720 } periods { startTime: -1 endTime: -25536 } } } })";

// One day's plan is a fixed 24 bytes, little-endian: a count, three padding bytes, then five slots
// of a 16-bit start and end. Here 720 becomes d002, -1 becomes ffff and -25536 becomes 409c; the
// twelve zero bytes are the three unused slots.
const std::string kDay = "02 000000 0000 d002 ffff 409c 00*12";
// Each schedule takes 2432 bytes: 4 of ID, 144 of name, 4 of flag, holiday count and padding, 2168
// of weekly or daily plan, and 112 for four holiday plans of 28 each. The plan area is sized for
// the daily form, 8 + 90 * 24, so the weekly form fills 7 * 24 = 168 bytes and leaves 2000 zero.
// kDay has to be defined above this string, since both are built at run time in order of
// definition.
const std::string kSchedulesHex =
    "03000000 | 4f6666696365 00*138 | 00 | 01 | 0000 | 00*24 " + kDay + " 00*120 00*2000 | 09000000 " + kDay +
    " 00*84"
    "| 04000000 | 00*144 | 01 | 00 | 0000 | 04030201 03 000000 00*48 " + kDay + " 00*2088 | 00*112";

// Gives each test its own two connected devices, 1001 and 1002. Single-device calls go to dev1;
// dev2 shows that a refused request reached no one, or plays the device that fails.
class ScheduleServiceTest : public ServiceTest<qnex::schedule::Schedule> {
 protected:
  // The base SetUp has to run first, because the devices connect to the gateway it prepares. A
  // failed assertion here ends the test before its body, so no test runs against a device that is
  // still connecting.
  void SetUp() override {
    ServiceTest::SetUp();
    dev1 = ConnectDevice(gw, 1001);
    dev2 = ConnectDevice(gw, 1002);
    ASSERT_TRUE(WaitConnected(gw, {dev1.get(), dev2.get()}));
  }

  // Owned by the fixture, which is built anew for each test, so a fault or a command log left on a
  // device does not carry over into the next one.
  std::unique_ptr<Device> dev1;
  std::unique_ptr<Device> dev2;
};

// The steps build on each other: the reads return what the earlier writes stored, and the last
// counts depend on which deletes went before.
TEST_F(ScheduleServiceTest, SchedulesAndHolidayGroupsRoundTrip) {
  auto add = FromText<qnex::schedule::AddRequest>(std::string("deviceID: 1001 ") + kSchedules);
  ASSERT_TRUE(Call(*stub, &Stub::Add, add).ok());
  auto sent = dev1->WaitForCommand(cmd::VL2_CMD_SET_SCHEDULE, 1s);
  ASSERT_TRUE(sent.has_value());
  // Both schedules travel in one command, with their number in Param1.
  EXPECT_EQ(sent->header.Param1, 2u);
  EXPECT_EQ(HexOf(sent->payload), HexOf(Hex(kSchedulesHex)));
  qnex::schedule::GetListResponse list;
  ASSERT_TRUE(Call(*stub, &Stub::GetList, FromText<qnex::schedule::GetListRequest>("deviceID: 1001"), &list).ok());
  ASSERT_EQ(list.schedules_size(), 2);
  // The reply must equal the request field for field, empty days included: a weekly plan comes
  // back with seven days, and the daily one with the three it was given out of room for 90.
  EXPECT_TRUE(MessageDifferencer::Equals(list.schedules(0), add.schedules(0))) << list.schedules(0).DebugString();
  EXPECT_TRUE(MessageDifferencer::Equals(list.schedules(1), add.schedules(1))) << list.schedules(1).DebugString();

  auto addGroup = FromText<qnex::schedule::AddHolidayRequest>(
      R"(deviceID: 1001 groups { ID: 7 name: "Feasts" holidays { date: 0x0A0B0C0D recurrence: RECUR_YEARLY } })");
  ASSERT_TRUE(Call(*stub, &Stub::AddHoliday, addGroup).ok());
  sent = dev1->WaitForCommand(cmd::VL2_CMD_SET_HOLIDAY_GROUP, 1s);
  ASSERT_TRUE(sent.has_value());
  // A group is 1176 bytes: 4 of ID, 144 of name, 4 of count and padding, then 128 holidays of 8
  // bytes. One holiday is used, which leaves 127 * 8 = 1016 zero bytes.
  EXPECT_EQ(HexOf(sent->payload),
            HexOf(Hex("07000000 | 466561737473 00*138 | 01 000000 | 0d0c0b0a 01 000000 00*1016")));
  qnex::schedule::GetHolidayListResponse groups;
  ASSERT_TRUE(Call(*stub, &Stub::GetHolidayList, FromText<qnex::schedule::GetHolidayListRequest>("deviceID: 1001"),
                   &groups)
                  .ok());
  ASSERT_EQ(groups.groups_size(), 1);
  EXPECT_TRUE(MessageDifferencer::Equals(groups.groups(0), addGroup.groups(0)));

  // A delete of no schedule goes out as the list form with nothing in it.
  dev1->ClearLog();
  ASSERT_TRUE(Call(*stub, &Stub::Delete, FromText<qnex::schedule::DeleteRequest>("deviceID: 1001")).ok());
  sent = dev1->WaitForCommand(cmd::VL2_CMD_DEL_SCHEDULE, 1s);
  ASSERT_TRUE(sent.has_value());
  // Code 0 marks the list form and Code 1, checked further down, the form that deletes everything.
  // The two must stay apart, or a delete with no IDs would wipe the device.
  EXPECT_EQ(sent->header.Code, 0);
  EXPECT_EQ(sent->header.TotalNo, 1);
  EXPECT_EQ(sent->header.Param1, 0u);
  // The log is emptied before each further delete, so that the wait below cannot be met by the
  // previous command of the same kind.
  dev1->ClearLog();
  ASSERT_TRUE(Call(*stub, &Stub::Delete, FromText<qnex::schedule::DeleteRequest>("deviceID: 1001 scheduleIDs: [3]")).ok());
  sent = dev1->WaitForCommand(cmd::VL2_CMD_DEL_SCHEDULE, 1s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(HexOf(sent->payload), HexOf(Hex("03000000")));
  dev1->ClearLog();
  ASSERT_TRUE(Call(*stub, &Stub::DeleteAllHoliday, FromText<qnex::schedule::DeleteAllHolidayRequest>("deviceID: 1001")).ok());
  sent = dev1->WaitForCommand(cmd::VL2_CMD_DEL_HOLIDAY_GROUP, 1s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Code, 1);
  EXPECT_EQ(sent->header.TotalNo, 0);
  ASSERT_TRUE(Call(*stub, &Stub::GetList, FromText<qnex::schedule::GetListRequest>("deviceID: 1001"), &list).ok());
  // Only schedule 4 is left: the empty delete removed nothing and the second one removed ID 3.
  EXPECT_EQ(list.schedules_size(), 1);
  ASSERT_TRUE(Call(*stub, &Stub::GetHolidayList, FromText<qnex::schedule::GetHolidayListRequest>("deviceID: 1001"),
                   &groups)
                  .ok());
  EXPECT_EQ(groups.groups_size(), 0);
}

// Every bounded field of the schedule and holiday writes: its largest value
// reaches the device as sent, one more is refused with nothing sent.
TEST_F(ScheduleServiceTest, BoundedFieldsWholeOrRefused) {
  auto add = [&](const std::string& fields) {
    return OnDevice(*stub, &Stub::Add, 1001, "schedules { ID: 3 " + fields + " }");
  };
  auto addGroup = [&](const std::string& fields) {
    return OnDevice(*stub, &Stub::AddHoliday, 1001, "groups { ID: 7 " + fields + " }");
  };
  // Fetches the one logged request of a command and decodes its payload as R. The type_identity
  // argument is only a tag from which R is deduced.
  auto last = [&]<typename R>(std::type_identity<R>, cmd::Command command) {
    auto reqs = dev1->Requests(command);
    // Exactly one request is expected, so a write left over from another row fails the check
    // instead of being read by mistake.
    EXPECT_EQ(reqs.size(), 1u);
    // EXPECT lets the code run on, and back() on an empty vector is undefined, so a blank record
    // is returned and the caller's own checks then fail.
    if (reqs.empty()) return R{};
    auto rec = util::record::Decode<R>(reqs.back().payload);
    EXPECT_TRUE(rec.has_value());
    return rec ? *rec : R{};
  };
  auto sent = [&] { return last(std::type_identity<data::VL2Schedule>{}, cmd::VL2_CMD_SET_SCHEDULE); };
  auto sentGroup = [&] { return last(std::type_identity<data::VL2HolidayGroup>{}, cmd::VL2_CMD_SET_HOLIDAY_GROUP); };
  auto repeat = [](const std::string& item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += item + " ";
    return out;
  };
  auto weekly = [](const std::string& period) { return "weekly { daySchedules { periods { " + period + " } } }"; };
  // The period sits on the second day, behind an empty one, so the expected error path has to read
  // daySchedules[1] and the device record has to hold it at index 1.
  auto daily = [](const std::string& period) {
    return "daily { startDate: 5 daySchedules {} daySchedules { periods { " + period + " } } }";
  };
  auto holiday = [](const std::string& period) {
    return "holidays { groupID: 9 daySchedule { periods { " + period + " } } }";
  };
  const std::string period = "periods { startTime: 60 endTime: 120 } ";
  // A row holds a label, the request at the limit, a check of what the device received, the
  // request one past the limit and the error expected for it. Limits on values name the full field
  // path; limits on counts name the number found and the number allowed.
  CheckBounds({dev1.get(), dev2.get()}, {
      {"weekly startTime", add(weekly("startTime: 32767")),
       [&] { EXPECT_EQ(sent().GetWeeklySchedule().Schedules[0].Periods[0].StartTime, 32767); },
       add(weekly("startTime: 32768")),
       "Too large schedules[0].weekly.daySchedules[0].periods[0].startTime: 32768 > 32767"},
      {"weekly endTime, below", add(weekly("endTime: -32768")),
       [&] { EXPECT_EQ(sent().GetWeeklySchedule().Schedules[0].Periods[0].EndTime, -32768); },
       add(weekly("endTime: -32769")),
       "Too small schedules[0].weekly.daySchedules[0].periods[0].endTime: -32769 < -32768"},
      {"daily endTime", add(daily("endTime: 32767")),
       [&] {
         const auto d = sent().GetDailySchedule();
         EXPECT_EQ(d.NumDays, 2);
         EXPECT_EQ(d.Schedules[1].Periods[0].EndTime, 32767);
       },
       add(daily("endTime: 32768")), "Too large schedules[0].daily.daySchedules[1].periods[0].endTime: 32768 > 32767"},
      {"holiday startTime", add(holiday("startTime: 32767")),
       [&] {
         const auto s = sent();
         EXPECT_EQ(s.NumHolidaySchedules, 1);
         EXPECT_EQ(s.HolidaySchedules[0].Schedule.Periods[0].StartTime, 32767);
       },
       add(holiday("startTime: 32768")),
       "Too large schedules[0].holidays[0].daySchedule.periods[0].startTime: 32768 > 32767"},
      {"time periods", add("weekly { daySchedules { " + repeat(period, 5) + "} }"),
       [&] {
         // The fifth and last slot is read as well as the count, since a correct count alone would
         // not show that the last entry was written.
         const auto day = sent().GetWeeklySchedule().Schedules[0];
         EXPECT_EQ(day.NumPeriods, 5);
         EXPECT_EQ(day.Periods[4].EndTime, 120);
       },
       add("weekly { daySchedules { " + repeat(period, 6) + "} }"), "Too many time periods: 6 > 5"},
      {"daily days", add("daily { startDate: 5 " + repeat("daySchedules { " + period + "}", 90) + "}"),
       [&] {
         // The refusal of 91 days carries the 5 given as startDate, whereas the one for holiday
         // schedules carries the schedule's ID, 3.
         const auto d = sent().GetDailySchedule();
         EXPECT_EQ(d.NumDays, 90);
         EXPECT_EQ(d.Schedules[89].Periods[0].StartTime, 60);
       },
       add("daily { startDate: 5 " + repeat("daySchedules {}", 91) + "}"), "Too many days for 5: 91 > 90"},
      {"weekly days", add("weekly { " + repeat("daySchedules { " + period + "}", 7) + "}"),
       [&] { EXPECT_EQ(sent().GetWeeklySchedule().Schedules[6].NumPeriods, 1); },
       add("weekly { " + repeat("daySchedules {}", 8) + "}"), "Too many days for weekly: 8 > 7"},
      {"holiday schedules", add(repeat("holidays { groupID: 9 }", 4)),
       [&] {
         const auto s = sent();
         EXPECT_EQ(s.NumHolidaySchedules, 4);
         EXPECT_EQ(s.HolidaySchedules[3].GroupID, 9u);
       },
       add(repeat("holidays { groupID: 9 }", 5)), "Too many holiday scheduls for 3: 5 > 4"},
      {"recurrence", addGroup("holidays { date: 1 recurrence: 255 }"),
       [&] { EXPECT_EQ(sentGroup().Holidays[0].Recurrence, 255); }, addGroup("holidays { date: 1 recurrence: 256 }"),
       "Too large groups[0].holidays[0].recurrence: 256 > 255"},
      // 129 holidays are refused in the refusal table below.
      {"holidays", addGroup(repeat("holidays { date: 1 }", 128)),
       [&] {
         const auto g = sentGroup();
         EXPECT_EQ(g.NumHolidays, 128);
         EXPECT_EQ(g.Holidays[127].Date, 1u);
       },
       {}, ""},
  });
}

// Each bad request is tried with the connected devices and with 4242, which this fixture never
// connects. The same error in both cases shows that the contents are checked before the device is
// looked up.
TEST_F(ScheduleServiceTest, RefusedBeforeAnyDeviceIsContacted) {
  std::string holidays;
  for (int i = 0; i < 129; ++i) holidays += "holidays {} ";
  struct Case {
    std::string name;
    std::function<grpc::Status(const std::vector<std::uint32_t>&)> call;
    std::string error;
  };
  // The returned closure is stored in the case table and outlives this call, so method and request
  // are captured by value. Each run fills in the ID on a fresh copy, as the same case is called
  // once per ID list. Only the first ID is used.
  auto single = [&](auto method, auto req) {
    return [=, this](const std::vector<std::uint32_t>& ids) {
      auto r = req;
      r.set_deviceid(ids[0]);
      return Call(*stub, method, r);
    };
  };
  // The counterpart for many devices: every ID of the list goes into the copied request.
  auto multi = [&](auto method, auto req) {
    return [=, this](const std::vector<std::uint32_t>& ids) {
      auto r = req;
      for (auto id : ids) r.add_deviceids(id);
      return Call(*stub, method, r);
    };
  };
  // The valid group 2 comes first and the oversized group 7 second. The error must name 7, and
  // group 2 must not have been sent ahead of it.
  const std::string many = "groups { ID: 2 } groups { ID: 7 " + holidays + "}";
  // The low 16 bits of 40000 are 9c40, the same as those of -25536, so a value merely cut to size
  // would arrive as a different time. Likewise a recurrence of 257 cut to a byte would read as 1,
  // the value sent for RECUR_YEARLY.
  const std::string wide = "schedules { weekly { daySchedules { periods { startTime: 40000 } } } }";
  const std::vector<Case> cases{
      {"129 holidays", single(&Stub::AddHoliday, FromText<qnex::schedule::AddHolidayRequest>(many)),
       "Too many holidays for 7: 129 > 128"},
      {"129 holidays, many devices",
       multi(&Stub::AddHolidayMulti, FromText<qnex::schedule::AddHolidayMultiRequest>(many)),
       "Too many holidays for 7: 129 > 128"},
      {"recurrence beyond a byte",
       single(&Stub::AddHoliday, FromText<qnex::schedule::AddHolidayRequest>("groups { holidays { recurrence: 257 } }")),
       "Too large groups[0].holidays[0].recurrence: 257 > 255"},
      {"time beyond 16 bits", single(&Stub::Add, FromText<qnex::schedule::AddRequest>(wide)),
       "Too large schedules[0].weekly.daySchedules[0].periods[0].startTime: 40000 > 32767"},
      {"time beyond 16 bits, many devices", multi(&Stub::AddMulti, FromText<qnex::schedule::AddMultiRequest>(wide)),
       "Too large schedules[0].weekly.daySchedules[0].periods[0].startTime: 40000 > 32767"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& ids : {std::vector<std::uint32_t>{1001, 1002}, std::vector<std::uint32_t>{4242}}) {
      auto st = c.call(ids);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st.error_message(), c.error);
      // No per-device detail is attached, even for the multi calls: the request is refused as a
      // whole, not once for each device.
      EXPECT_FALSE(gateway::service::GetMultiError(st).has_value());
    }
  }
  // Checked after all the cases, so one look at the logs covers every call made above.
  for (auto* d : {dev1.get(), dev2.get()}) {
    EXPECT_TRUE(d->Requests(cmd::VL2_CMD_SET_HOLIDAY_GROUP).empty());
    EXPECT_TRUE(d->Requests(cmd::VL2_CMD_SET_SCHEDULE).empty());
  }
}

TEST_F(ScheduleServiceTest, SingleAndMultiFollowTheConventions) {
  // The fillers take auto& because the single and multi requests are different types that share
  // these fields. Pairs listed without a filler send a request with no schedules, groups or IDs in
  // it.
  auto schedules = [](auto& req) { req.add_schedules()->set_id(1); };
  auto groups = [](auto& req) { req.add_groups()->set_id(1); };
  auto scheduleIDs = [](auto& req) { req.add_scheduleids(1); };
  auto groupIDs = [](auto& req) { req.add_groupids(1); };
  CheckPairs(
      {
          Pair("Add", cmd::VL2_CMD_SET_SCHEDULE, *stub, &Stub::Add, &Stub::AddMulti, schedules),
          Pair("Delete", cmd::VL2_CMD_DEL_SCHEDULE, *stub, &Stub::Delete, &Stub::DeleteMulti, scheduleIDs),
          Pair("DeleteAll", cmd::VL2_CMD_DEL_SCHEDULE, *stub, &Stub::DeleteAll, &Stub::DeleteAllMulti),
          Pair("AddHoliday", cmd::VL2_CMD_SET_HOLIDAY_GROUP, *stub, &Stub::AddHoliday, &Stub::AddHolidayMulti, groups),
          Pair("DeleteHoliday", cmd::VL2_CMD_DEL_HOLIDAY_GROUP, *stub, &Stub::DeleteHoliday,
               &Stub::DeleteHolidayMulti, groupIDs),
          Pair("DeleteAllHoliday", cmd::VL2_CMD_DEL_HOLIDAY_GROUP, *stub, &Stub::DeleteAllHoliday,
               &Stub::DeleteAllHolidayMulti),
          // A delete of no id is still sent, to every device.
          Pair("Delete nothing", cmd::VL2_CMD_DEL_SCHEDULE, *stub, &Stub::Delete, &Stub::DeleteMulti),
      },
      {.ok = *dev1, .failing = *dev2});
}

TEST_F(ScheduleServiceTest, MisbehavingDevices) {
  // One schedule and ten bytes more, in fragments; a holiday group short by one byte.
  for (auto [command, size] :
       {std::pair{cmd::VL2_CMD_GET_SCHEDULE, 2432u + 10}, std::pair{cmd::VL2_CMD_GET_HOLIDAY_GROUP, 1175u}}) {
    // A schedule record is 2432 bytes, so the ten extra bytes read as the start of a second,
    // cut-off record. A group record is 1176 bytes, so 1175 lacks its last byte. Neither length is
    // a whole number of records, and both lists must be refused, not returned in part.
    AnswerWithBytes(*dev1, command, size, 1024);
  }
  auto st = Call(*stub, &Stub::GetList, FromText<qnex::schedule::GetListRequest>("deviceID: 1001"));
  // INTERNAL rather than INVALID_ARGUMENT, as the request was fine and the device's answer was
  // not.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Invalid schedule list data: unexpected EOF");
  st = Call(*stub, &Stub::GetHolidayList, FromText<qnex::schedule::GetHolidayListRequest>("deviceID: 1001"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Invalid holiday group list data: unexpected EOF");

  // A device that stops answering within a multi-device call.
  dev2->SetFault(Fault{.noReply = true});
  auto req = FromText<qnex::schedule::DeleteAllMultiRequest>("deviceIDs: [1001, 1002]");
  st = Call(*stub, &Stub::DeleteAllMulti, req);
  // One failing device makes the whole call an error, although the delete on 1001 succeeded; the
  // message gives the tally.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "1 successes, 1 failures");
  auto detail = gateway::service::GetMultiError(st);
  ASSERT_TRUE(detail.has_value());
  // The detail lists failures only, so 1001 does not appear in it.
  ASSERT_EQ(detail->deviceerrors_size(), 1);
  EXPECT_EQ(detail->deviceerrors(0).deviceid(), 1002u);
  EXPECT_NE(detail->deviceerrors(0).msg().find("Timeout"), std::string::npos) << detail->deviceerrors(0).msg();
}

}  // namespace
}  // namespace relvane::test
