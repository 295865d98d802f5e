// Lifts between the API and the device records, and the checks of an Add.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "gateway/service/lift/impl/convert.h"
#include "tests/support/call.h"

namespace relvane::gateway::service::lift::impl {
namespace {

using test::FromText;

using google::protobuf::util::MessageDifferencer;


// The values are picked to survive only a faithful conversion: duration 258 needs two bytes, and
// the dual auth device is the second in the list, so its mark must land in slot 1. The second
// floor has an empty status because the comparison tells an empty message from an absent one, and
// the way back creates it.
TEST(ConvertLift, RoundTrip) {
  auto lift = FromText<qnex::lift::LiftInfo>(R"(liftID: 6 name: "A" deviceIDs: [11, 12] activateTimeout: 10 dualAuthTimeout: 15
      dualAuthApproval: LAST_ON_LIFT dualAuthRequiredDeviceIDs: [12] dualAuthScheduleID: 2
      floors { deviceID: 11 port: 3 status { activated: true activateFlags: 8 } }
      floors { deviceID: 12 port: 4 status {} }
      dualAuthApprovalGroupIDs: [5]
      alarms { sensor { deviceID: 20 port: 1 type: NORMALLY_CLOSED duration: 258 scheduleID: 3 }
               action { deviceID: 20 type: ACTION_RELEASE_ALARM } }
      alarmFlags: 6
      tamper { sensor { deviceID: 21 } action { type: ACTION_LOCK_DEVICE } }
      tamperOn: true)");
  auto converted = convertToVL2Lift(lift);
  ASSERT_TRUE(converted.has_value()) << converted.error().Text();
  auto& rec = *converted;
  EXPECT_EQ(rec.NumFloors, 2);
  EXPECT_EQ(rec.DualAuthRequired, (std::array<std::uint8_t, 4>{0, 1, 0, 0}));
  auto back = convertToLift(rec);
  EXPECT_TRUE(MessageDifferencer::Equals(back, lift)) << back.DebugString();
}

// The record holds one mark per device slot instead of ids. An id that is not among deviceIDs has
// no slot, so 99 is logged and dropped while the conversion still succeeds.
TEST(ConvertLift, DualAuthDevicesMarkTheirSlot) {
  auto lift = FromText<qnex::lift::LiftInfo>("deviceIDs: [11, 12] dualAuthRequiredDeviceIDs: [12, 99]");
  // The capture must start before the conversion and be collected right after it, or the log line
  // is missed.
  testing::internal::CaptureStderr();
  auto rec = *convertToVL2Lift(lift);
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.DualAuthRequired, (std::array<std::uint8_t, 4>{0, 1, 0, 0}));
  EXPECT_NE(log.find("Device 99 is not found"), std::string::npos) << log;
  EXPECT_EQ(log.find("Device 12 is not found"), std::string::npos) << log;
}

TEST(ConvertLift, NarrowFieldsAndAbsentParts) {
  // The conversion refuses what its field cannot hold (the service names the
  // place in the request first).
  auto lift = FromText<qnex::lift::LiftInfo>("floors { deviceID: 1 port: 300 } alarms { sensor { deviceID: 2 duration: 70000 } } alarms {}");
  // The conversion stops at the first value that does not fit. Both fields are too large here, and
  // the duration is reported once the port has been corrected to 255.
  EXPECT_EQ(convertToVL2Lift(lift).error().Text(), "Too large floor port: 300 > 255");
  lift.mutable_floors(0)->set_port(255);
  EXPECT_EQ(convertToVL2Lift(lift).error().Text(), "Too large sensor.duration: 70000 > 65535");
  lift.mutable_alarms(0)->mutable_sensor()->set_duration(65535);
  auto rec = *convertToVL2Lift(lift);
  EXPECT_EQ(rec.Floor[0].Port, 255);
  EXPECT_EQ(rec.Alarm[0].Sensor.Duration, 65535);
  // An alarm without sensor is stored as zeros and reads back as no alarm.
  EXPECT_EQ(rec.Alarm[1], data::VL2LiftAlarm{});
  EXPECT_EQ(rec.Tamper, data::VL2LiftAlarm{});
  // Reading back drops the zeroed alarm and tamper, so the two alarms of the request return as
  // one.
  auto back = convertToLift(rec);
  EXPECT_EQ(back.alarms_size(), 1);
  EXPECT_FALSE(back.has_tamper());
}

// Feeds the reader a record with gaps and excessive counts. Of the three counted floors, slot 1
// has device id 0 and is skipped, which leaves devices 5 and 6; device 7 lies past the count.
TEST(ConvertLift, RecordsFromTheDevice) {
  data::VL2Lift rec;
  rec.NumFloors = 3;
  rec.Floor[0].DeviceID = 5;
  rec.Floor[2].DeviceID = 6;
  rec.Floor[3].DeviceID = 7;  // beyond the count
  rec.NumDualAuthApprovalGroups = 40;
  rec.DualAuthRequired = {1, 0, 0, 0};  // for an empty slot: ignored
  rec.Alarm[1].Action.Type = qnex::action::ACTION_LOCK_DEVICE;  // no sensor: no alarm
  auto lift = convertToLift(rec);
  ASSERT_EQ(lift.floors_size(), 2);
  EXPECT_EQ(lift.floors(1).deviceid(), 6u);
  // The count of 40 is clamped to the 16 slots, and zero ids among them are kept, unlike floors
  // without a device.
  EXPECT_EQ(lift.dualauthapprovalgroupids_size(), 16);
  EXPECT_EQ(lift.deviceids_size(), 0);
  EXPECT_EQ(lift.dualauthrequireddeviceids_size(), 0);
  EXPECT_EQ(lift.alarms_size(), 0);

  data::VL2LiftStatus status;
  // The count is clamped to 255, so index 254 is the last entry. Empty entries stay in the list,
  // and an Activated byte of 2 reads as false because it is not exactly 1.
  status.NumFloors = 300;
  status.Floors[254] = {.Activated = 2, .ActivateFlags = 1};
  auto s = convertToStatus(status);
  ASSERT_EQ(s.floors_size(), 255);
  EXPECT_FALSE(s.floors(254).activated());
  EXPECT_EQ(s.floors(254).activateflags(), 1u);
}

TEST(ValidateLifts, CountsAndWidths) {
  // This text sits exactly on every count limit: 4 devices, 4 required devices, 2 alarms, 255
  // floors and 16 groups. Repeated fields in text format append, so adding one more element to it
  // breaks a single limit.
  std::string full = "deviceIDs: [1, 2, 3, 4] dualAuthRequiredDeviceIDs: [1, 2, 3, 4] alarms {} alarms {} ";
  for (int i = 0; i < 255; ++i) full += "floors {} ";
  for (int i = 0; i < 16; ++i) full += "dualAuthApprovalGroupIDs: 1 ";
  struct Case {
    std::string second;  // the second lift, after a valid one
    std::string error;
  };
  // The faulty lift comes second, so the index in lifts[1] has to be computed and cannot be a
  // constant.
  const std::vector<Case> cases{
      {full, ""},
      {full + "deviceIDs: 5", "Too many devices: 5 > 4"},
      {full + "dualAuthRequiredDeviceIDs: 5", "Too many devices required for dual auth: 5 > 4"},
      {full + "floors {}", "Too many floors: 256 > 255"},
      {full + "dualAuthApprovalGroupIDs: 5", "Too many dual auth groups: 17 > 16"},
      {"alarms {} alarms {} alarms {}", "Too many alarms: 3 > 2"},
      {"floors {} floors { port: 256 }", "Too large lifts[1].floors[1].port: 256 > 255"},
      {"floors { status { deactivateFlags: 256 } }", "Too large lifts[1].floors[0].status.deactivateFlags: 256 > 255"},
      {"alarms { sensor { duration: 70000 } }", "Too large lifts[1].alarms[0].sensor.duration: 70000 > 65535"},
      {"alarms { action { type: ACTION_LIFT lift { type: 256 } } }",
       "Too large lifts[1].alarms[0].action.lift.type: 256 > 255"},
      {"tamper { sensor { type: 2 port: 999 } }", "Too large lifts[1].tamper.sensor.port: 999 > 255"},
      {"alarmFlags: 256", "Too large lifts[1].alarmFlags: 256 > 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Lifts lifts;
    *lifts.Add() = FromText<qnex::lift::LiftInfo>("liftID: 1");
    *lifts.Add() = FromText<qnex::lift::LiftInfo>(c.second);
    auto st = validateLifts(lifts);
    // CheckLifts runs only on lifts that validateLifts accepted, so a row names the first error of
    // the two in that order.
    if (st) st = CheckLifts(lifts);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      // A failed ASSERT leaves the whole test, not just this row; it keeps error() from being read
      // on a success.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  // An empty list is refused as well, with the same wording as for a missing one.
  auto st = validateLifts(Lifts{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Lifts should not be nil");
}

}  // namespace
}  // namespace relvane::gateway::service::lift::impl
