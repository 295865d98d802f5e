// Doors between the API and the device records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "gateway/service/door/impl/convert.h"
#include "tests/support/call.h"

namespace relvane::gateway::service::door::impl {
namespace {

using test::FromText;

using google::protobuf::util::MessageDifferencer;


TEST(ConvertDoor, RoundTripKeepsWhatTheRecordHolds) {
  // The text has to match what the record gives back. The buzzer lists three empty signals despite
  // its count of 1, because the comparison treats a list of another length as different. Button
  // and zone are left out and must come back absent.
  auto door = FromText<qnex::door::DoorInfo>(R"(doorID: 1 name: "Front" entryDeviceID: 2 exitDeviceID: 3
      relay { deviceID: 10 port: 4 } sensor { deviceID: 11 port: 5 type: NORMALLY_CLOSED }
      autoLockTimeout: 0 heldOpenTimeout: 10 instantLock: true unlockFlags: 4 lockFlags: 2
      forcedOpenActions { deviceID: 10 type: ACTION_RELAY relay { relayIndex: 1 signal { count: 2 } } }
      heldOpenActions { deviceID: 10 type: ACTION_BUZZER buzzer { count: 1 signals {} signals {} signals {} } }
      dualAuthScheduleID: 7 dualAuthDevice: DUAL_AUTH_BOTH_DEVICE dualAuthType: DUAL_AUTH_LAST dualAuthTimeout: 15
      dualAuthGroupIDs: [8, 9])");
  auto converted = convertToVL2Door(door);
  ASSERT_TRUE(converted.has_value()) << converted.error().Text();
  auto& rec = *converted;
  EXPECT_EQ(rec.AutoLockTimeout, 0u) << "no default replaces 0";
  EXPECT_EQ(rec.Button, data::VL2ExitButton{}) << "an absent part is zero";
  EXPECT_EQ(rec.APBZone, decltype(rec.APBZone){});
  auto back = convertToDoorInfo(rec);
  // Equals looks at presence too, so a zeroed button that came back as an empty sub-message would
  // fail here.
  EXPECT_TRUE(MessageDifferencer::Equals(back, door)) << back.DebugString();
}

// The door is filled to the limit first: five actions of each kind and sixteen groups. The 4 in
// the error texts is the door's id, there to tell which door was refused.
TEST(ConvertDoor, ListsLongerThanTheRecordAreRefused) {
  auto door = FromText<qnex::door::DoorInfo>("doorID: 4");
  for (int i = 0; i < 5; ++i) door.add_forcedopenactions()->set_type(qnex::action::ACTION_LOCK_DEVICE);
  // Marks the fifth action, so that the check of index 4 proves the last slot was filled from the
  // last entry.
  door.mutable_forcedopenactions(4)->set_deviceid(44);
  for (int i = 0; i < 5; ++i) door.add_heldopenactions()->set_type(qnex::action::ACTION_UNLOCK_DEVICE);
  for (std::uint32_t i = 0; i < 16; ++i) door.add_dualauthgroupids(i + 1);
  // As many as the record holds: all of them.
  auto rec = convertToVL2Door(door);
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  EXPECT_EQ(rec->ForcedOpenAlarm[4].DeviceID, 44u);
  EXPECT_EQ(rec->HeldOpenAlarm[4].Type, qnex::action::ACTION_UNLOCK_DEVICE);
  EXPECT_EQ(rec->NumDualAuthApprovalGroups, 16);
  EXPECT_EQ(rec->DualAuthApprovalGroupID[15], 16u);
  // One more of any list: refused, the entries past the record would be lost.
  auto more = door;
  more.add_forcedopenactions();
  EXPECT_EQ(convertToVL2Door(more).error().Text(), "Too many forced open actions 4: 6 > 5");
  // Starts again from the full but accepted door, so that one list at a time is too long.
  more = door;
  more.add_heldopenactions();
  EXPECT_EQ(convertToVL2Door(more).error().Text(), "Too many held open actions 4: 6 > 5");
  more = door;
  more.add_dualauthgroupids(17);
  EXPECT_EQ(convertToVL2Door(more).error().Text(), "Too many dual auth groups 4: 17 > 16");
}

TEST(ConvertDoor, RecordsReadAsTheDeviceMeansThem) {
  data::VL2Door rec;
  rec.Relay = {.DeviceID = 0, .Port = 3};  // no device: no relay
  // The port and switch type are set, but without a device they do not make a sensor.
  rec.Sensor = {.DeviceID = 0, .Port = 1, .SwitchType = 1};
  rec.IsInstantLock = 2;  // only 1 is true
  // Slots 0 and 2 are used and slot 1 stays empty. Reading skips the gap and keeps the order, so
  // two actions come back and the reboot moves from slot 2 to index 1.
  rec.ForcedOpenAlarm[0].Type = qnex::action::ACTION_LOCK_DEVICE;
  rec.ForcedOpenAlarm[2].Type = qnex::action::ACTION_REBOOT_DEVICE;
  // The record has room for sixteen groups. The claimed 20 is clamped on reading, whereas a
  // message with 17 groups is refused on writing.
  rec.NumDualAuthApprovalGroups = 20;
  auto door = convertToDoorInfo(rec);
  EXPECT_FALSE(door.has_relay());
  EXPECT_FALSE(door.has_sensor());
  EXPECT_FALSE(door.instantlock());
  ASSERT_EQ(door.forcedopenactions_size(), 2);
  EXPECT_EQ(door.forcedopenactions(1).type(), qnex::action::ACTION_REBOOT_DEVICE);
  EXPECT_EQ(door.heldopenactions_size(), 0);
  EXPECT_EQ(door.dualauthgroupids_size(), 16);

  // The status follows the same rule as the instant lock: IsOpen at 2 reads as false and
  // IsUnlocked at 1 as true. Flags and times pass as plain numbers.
  data::VL2DoorStatus status{.DoorID = 5, .IsOpen = 2, .IsUnlocked = 1, .HeldOpen = 0, .UnlockFlags = 4,
                             .LockFlags = 0, .AlarmFlags = 3, .LastOpenTime = 99};
  auto s = convertToStatus(status);
  EXPECT_FALSE(s.isopen());
  EXPECT_TRUE(s.isunlocked());
  EXPECT_EQ(s.unlockflags(), 4u);
  EXPECT_EQ(s.alarmflags(), 3u);
  EXPECT_EQ(s.lastopentime(), 99u);
}

// The error gives the path to the value, with an index for each list on the way:
// doors[1].forcedOpenActions[1].delay is the second action of the second door. The empty action
// before it shows that the index is a real position.
TEST(CheckDoors, ValuesWiderThanTheirFieldAreRefused) {
  struct Case {
    std::string door;
    std::string error;  // empty: fits
  };
  // In protobuf text an enum can be written as a bare number, which allows values such as 300 that
  // no name covers. 255 fits a one-byte field and 256 does not; the delay has two bytes, so its
  // limit is 65535.
  const std::vector<Case> cases{
      {"relay { port: 255 } unlockFlags: 255 dualAuthType: 255", ""},
      {"relay { port: 256 }", "Too large doors[1].relay.port: 256 > 255"},
      {"sensor { type: 300 }", "Too large doors[1].sensor.type: 300 > 255"},
      {"button { port: 1000 }", "Too large doors[1].button.port: 1000 > 255"},
      {"unlockFlags: 0x1FF", "Too large doors[1].unlockFlags: 511 > 255"},
      {"lockFlags: 256", "Too large doors[1].lockFlags: 256 > 255"},
      {"dualAuthDevice: 256", "Too large doors[1].dualAuthDevice: 256 > 255"},
      {"forcedOpenActions {} forcedOpenActions { delay: 70000 }",
       "Too large doors[1].forcedOpenActions[1].delay: 70000 > 65535"},
      {"heldOpenActions { type: ACTION_RELAY relay { relayIndex: 300 } }",
       "Too large doors[1].heldOpenActions[0].relay.relayIndex: 300 > 255"},
      // A sixth action is refused with the list, so its values are checked too.
      {"heldOpenActions {} heldOpenActions {} heldOpenActions {} heldOpenActions {} heldOpenActions {} "
       "heldOpenActions { type: 300 }",
       "Too large doors[1].heldOpenActions[5].type: 300 > 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.door);
    // A door that fits goes first, so the one under test has index 1. This shows that checking
    // goes on past the first door and that the path names the right one.
    google::protobuf::RepeatedPtrField<qnex::door::DoorInfo> doors;
    *doors.Add() = FromText<qnex::door::DoorInfo>("doorID: 1");
    *doors.Add() = FromText<qnex::door::DoorInfo>(c.door);
    auto st = CheckDoors(doors);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      // The fatal form is needed here, since the next line reads error(), which exists only after
      // a refusal.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace relvane::gateway::service::door::impl
