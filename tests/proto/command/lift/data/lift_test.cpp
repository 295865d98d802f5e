/*
 * Pins the byte layout of the lift records. Builders fill the larger records, and the golden table
 * sets each record beside the bytes it must encode to. Arrays are filled sparsely, often at both
 * ends, so that a wrong entry size or count moves a value the table can see.
 */
#include <gtest/gtest.h>

#include <vector>

#include "proto/command/lift/data/lift.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::lift::data {
namespace {

// The duration 0x0102 has two different bytes, so the expected 02 01 proves that the low byte goes
// first.
VL2LiftAlarm Alarm() {
  return {.Sensor = {.DeviceID = 20, .Port = 1, .SwitchType = 1, .Duration = 0x0102, .ScheduleID = 3},
          .Action = {.DeviceID = 20, .Type = config::data::ACTION_RELEASE_ALARM}};
}

VL2Lift Lift() {
  VL2Lift l;
  l.LiftID = 6;
  l.Name = util::record::FixedText<144>::Of("A");
  l.DeviceID = {11, 12, 0, 0};
  l.ActivateTimeout = 10;
  l.DualAuthTimeout = 15;
  l.NumFloors = 255;
  l.NumDualAuthApprovalGroups = 1;
  l.DualAuthApprovalType = 1;
  l.TamperOn = 1;
  l.DualAuthRequired = {0, 1, 0, 0};
  l.DualAuthScheduleID = 2;
  l.Floor[0] = {.DeviceID = 11, .Port = 3, .Status = {1, 8, 0}};
  // A floor takes 8 bytes, and the 253 untouched ones between the first and this last one give the
  // 2024 zeros in the table.
  l.Floor[254] = {.DeviceID = 12, .Port = 4, .Status = {}};
  l.DualAuthApprovalGroupID[0] = 5;
  // Entry 0 stays empty and must still take its full 44 bytes, 12 for the sensor and 32 for the
  // action.
  l.Alarm[1] = Alarm();
  l.Tamper = Alarm();
  l.AlarmFlags = 6;
  return l;
}

VL2LiftStatus Status() {
  VL2LiftStatus s;
  s.LiftID = 6;
  // 300 is 0x012C and comes out as 2c 01; a one-byte count, as in the lift record, could not hold
  // it. The number of floor entries stays 255 whatever the count says.
  s.NumFloors = 300;
  s.AlarmFlags = 4;
  s.TamperOn = 1;
  s.Floors[0] = {1, 2, 0};
  s.Floors[254] = {0, 0, 4};
  return s;
}

const std::vector<test::Golden<LiftRecords>> kGolden{
    {"floor status", VL2FloorStatus{1, 4, 2}, "01 04 02"},
    {"floor", VL2LiftFloor{.DeviceID = 7, .Port = 2, .Status = {1, 1, 0}}, "07000000 02 010100"},
    {"sensor", VL2LiftSensor{.DeviceID = 7, .Port = 2, .SwitchType = 1, .Duration = 70, .ScheduleID = 9},
     "07000000 02 01 4600 09000000"},
    {"alarm", Alarm(), "14000000 01 01 0201 03000000 | 14000000 04 00 0000 00*24"},
    {"lift", Lift(),
     "06000000 | 41 00*143 | 0b000000 0c000000 00000000 00000000 | 0a000000 | 0f000000 | ff 01 01 01 | 00010000"
     "| 02000000 | 0b000000 03 010800 | 00*2024 | 0c000000 04 000000"
     "| 05000000 00*60 | 00*44 | 14000000 01 01 0201 03000000 14000000 04 00 0000 00*24"
     "| 14000000 01 01 0201 03000000 14000000 04 00 0000 00*24 | 06 | 000000"},
    {"status counts 16 bits", Status(), "06000000 2c01 04 01 | 010200 00*759 000004 | 000000"},
};

TEST(LiftRecords, Golden) { test::CheckGolden(kGolden); }

}  // namespace
}  // namespace relvane::proto::command::lift::data
