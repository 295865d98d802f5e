/*
 * Checks that door records encode to an exact byte layout. Door() builds a filled sample, kGolden
 * pairs it and the smaller records with their expected bytes, and one test hands the table to
 * CheckGolden.
 */
#include <gtest/gtest.h>

#include <vector>

#include "proto/command/door/data/door.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::door::data {
namespace {

// Parts left unset here, such as the other alarm actions, must encode as zeros.
VL2Door Door() {
  VL2Door d;
  d.DoorID = 1;
  d.Name = util::record::FixedText<144>::Of("Front");
  d.EntryDeviceID = 2;
  d.ExitDeviceID = 3;
  d.Relay = {.DeviceID = 10, .Port = 4};
  d.Sensor = {.DeviceID = 11, .Port = 5, .SwitchType = 1};
  d.AutoLockTimeout = 3;
  d.HeldOpenTimeout = 10;
  d.IsInstantLock = 1;
  d.UnlockFlags = 4;
  d.LockFlags = 2;
  d.ForcedOpenAlarm[0] = {.DeviceID = 10, .Type = config::data::ACTION_LOCK_DEVICE};
  d.DualAuthScheduleID = 7;
  d.DualAuthDevice = 3;
  d.DualAuthApprovalType = 1;
  d.DualAuthTimeout = 15;
  d.NumDualAuthApprovalGroups = 2;
  d.DualAuthApprovalGroupID[0] = 8;
  d.DualAuthApprovalGroupID[1] = 9;
  return d;
}

// Numbers are stored with the low byte first, so 0x01020304 becomes 04030201. 00*139 stands for
// 139 zero bytes, which with the 5 bytes of "Front" fill the 144-byte name. Zero groups behind
// small fields are padding and part of the layout.
const std::vector<test::Golden<DoorRecords>> kGolden{
    {"relay", VL2DoorRelay{.DeviceID = 0x01020304, .Port = 7}, "04030201 07 000000"},
    {"sensor", VL2DoorSensor{.DeviceID = 9, .Port = 2, .SwitchType = 1}, "09000000 02 01 0000"},
    {"door", Door(),
     "01000000 | 46726f6e74 00*139 | 02000000 | 03000000 | 0a000000 04 000000 | 0b000000 05 01 0000 | 00*8"
     "| 03000000 | 0a000000 | 01 04 02 00"
     "| 0a000000 01 00 0000 00*24 | 00*128 | 00*160"
     "| 07000000 | 03 01 0000 | 0f000000 | 02 000000 | 08000000 09000000 00*56 | 00*1408"},
    {"status", VL2DoorStatus{5, 1, 0, 1, 4, 0, 2, {}, 0x12345678}, "05000000 01 00 01 04 00 02 0000 78563412"},
};

TEST(DoorRecords, Golden) { test::CheckGolden(kGolden); }

}  // namespace
}  // namespace relvane::proto::command::door::data
