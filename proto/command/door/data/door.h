/*
 * Defines the fixed-size records for a door's configuration and its live status. Each record pairs
 * its members with a Fields() list, which names them in wire order for the util::record code, and
 * a kSize that gives the encoded length. The door record nests the relay, sensor and action
 * records, so a change to one of those also changes the door's layout. Members, Fields() and kSize
 * must therefore be changed together.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "proto/command/config/data/trigger_action.h"
#include "util/record/record.h"

// The door records a device stores and reports: the door definition with its
// relay, sensor, exit button, alarm actions and dual authentication, and the
// live status of a door.
namespace relvane::proto::command::door::data {

using config::data::VL2Action;

// These three lengths are part of the wire layout: changing one moves each later field of VL2Door
// and makes its kSize wrong.
inline constexpr std::size_t kNameSize = 144;
inline constexpr std::size_t kMaxAlarmActions = 5;
// Sixteen 32-bit group IDs, 64 bytes in the record.
inline constexpr std::size_t kMaxDualAuthGroups = 16;

// The door's relay; DeviceID 0: no relay.
struct VL2DoorRelay {
  // 4 bytes of device ID, 1 of port and 3 reserved.
  static constexpr std::size_t kSize = 8;
  std::uint32_t DeviceID = 0;
  std::uint8_t Port = 0;
  std::array<std::uint8_t, 3> Reserved{};
  // The record code sees only what is listed here, so a new member has to be entered at its wire
  // position as well.
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2DoorRelay;
    return FieldList{Field("DeviceID", &R::DeviceID), Field("Port", &R::Port), ReservedField("Reserved", &R::Reserved)};
  }
  // Compares the reserved bytes too, so records that differ only there are unequal.
  bool operator==(const VL2DoorRelay&) const = default;
};

// An input of the door (its sensor or exit button); DeviceID 0: none.
struct VL2DoorSensor {
  // As long as the relay record, but SwitchType takes the first of the relay's three reserved
  // bytes.
  static constexpr std::size_t kSize = 8;
  std::uint32_t DeviceID = 0;
  std::uint8_t Port = 0;
  std::uint8_t SwitchType = 0;  // 0 normally open, 1 normally closed
  std::array<std::uint8_t, 2> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2DoorSensor;
    return FieldList{Field("DeviceID", &R::DeviceID), Field("Port", &R::Port), Field("SwitchType", &R::SwitchType),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2DoorSensor&) const = default;
};

// The exit button has the sensor's layout.
using VL2ExitButton = VL2DoorSensor;

// The complete door definition. It has one fixed length whatever is in use: unused alarm slots,
// group IDs and the zone area still take their space.
struct VL2Door {
  // The fields up to IsUnconditionalLock take 192 bytes, the ten alarm actions 320 (32 each), the
  // dual authentication fields 80 and APBZone 1408, which makes 2000.
  static constexpr std::size_t kSize = 2000;
  std::uint32_t DoorID = 0;
  util::record::FixedText<kNameSize> Name{};
  std::uint32_t EntryDeviceID = 0;
  std::uint32_t ExitDeviceID = 0;
  VL2DoorRelay Relay;
  VL2DoorSensor Sensor;
  // Being an alias of the sensor type, the button has a SwitchType of its own.
  VL2ExitButton Button;
  std::uint32_t AutoLockTimeout = 0;
  std::uint32_t HeldOpenTimeout = 0;
  std::uint8_t IsInstantLock = 0;
  std::uint8_t UnlockFlags = 0;
  std::uint8_t LockFlags = 0;
  std::uint8_t IsUnconditionalLock = 0;
  std::array<VL2Action, kMaxAlarmActions> ForcedOpenAlarm{};  // Type 0: empty slot
  // A separate set of five slots, filled independently of ForcedOpenAlarm.
  std::array<VL2Action, kMaxAlarmActions> HeldOpenAlarm{};
  std::uint32_t DualAuthScheduleID = 0;
  std::uint8_t DualAuthDevice = 0;
  std::uint8_t DualAuthApprovalType = 0;
  // Fills bytes 518 and 519, so that DualAuthTimeout starts at 520, a multiple of four.
  std::array<std::uint8_t, 2> Reserved1{};
  std::uint32_t DualAuthTimeout = 0;
  // Nothing in this record ties the number to the array below, which has room for 16 and is
  // encoded in full whatever this says.
  std::uint8_t NumDualAuthApprovalGroups = 0;
  std::array<std::uint8_t, 3> Reserved2{};
  std::array<std::uint32_t, kMaxDualAuthGroups> DualAuthApprovalGroupID{};
  // An anti-passback zone record the door commands never fill: zeros out,
  // ignored in.
  std::array<std::uint8_t, 1408> APBZone{};

  // Same order as the members above. Nested records and arrays are each entered as one field,
  // while the reserved areas use ReservedField to keep their place in the layout.
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2Door;
    return FieldList{Field("DoorID", &R::DoorID),
                      Field("Name", &R::Name),
                      Field("EntryDeviceID", &R::EntryDeviceID),
                      Field("ExitDeviceID", &R::ExitDeviceID),
                      Field("Relay", &R::Relay),
                      Field("Sensor", &R::Sensor),
                      Field("Button", &R::Button),
                      Field("AutoLockTimeout", &R::AutoLockTimeout),
                      Field("HeldOpenTimeout", &R::HeldOpenTimeout),
                      Field("IsInstantLock", &R::IsInstantLock),
                      Field("UnlockFlags", &R::UnlockFlags),
                      Field("LockFlags", &R::LockFlags),
                      Field("IsUnconditionalLock", &R::IsUnconditionalLock),
                      Field("ForcedOpenAlarm", &R::ForcedOpenAlarm),
                      Field("HeldOpenAlarm", &R::HeldOpenAlarm),
                      Field("DualAuthScheduleID", &R::DualAuthScheduleID),
                      Field("DualAuthDevice", &R::DualAuthDevice),
                      Field("DualAuthApprovalType", &R::DualAuthApprovalType),
                      ReservedField("Reserved1", &R::Reserved1),
                      Field("DualAuthTimeout", &R::DualAuthTimeout),
                      Field("NumDualAuthApprovalGroups", &R::NumDualAuthApprovalGroups),
                      ReservedField("Reserved2", &R::Reserved2),
                      Field("DualAuthApprovalGroupID", &R::DualAuthApprovalGroupID),
                      ReservedField("APBZone", &R::APBZone)};
  }
  // Covers the reserved areas and APBZone as well, so leave those at zero when building a record
  // to compare.
  bool operator==(const VL2Door&) const = default;
};

// The live state of one door.
struct VL2DoorStatus {
  // 4 bytes of door ID, six single-byte states, 2 reserved bytes and 4 for LastOpenTime.
  static constexpr std::size_t kSize = 16;
  std::uint32_t DoorID = 0;
  std::uint8_t IsOpen = 0;  // 1: open
  std::uint8_t IsUnlocked = 0;
  std::uint8_t HeldOpen = 0;
  // UnlockFlags and LockFlags also appear in VL2Door but at other offsets (here bytes 7 and 8), so
  // the two records cannot be read through one another.
  std::uint8_t UnlockFlags = 0;
  std::uint8_t LockFlags = 0;
  std::uint8_t AlarmFlags = 0;
  // Fills bytes 10 and 11, which puts LastOpenTime at 12.
  std::array<std::uint8_t, 2> Reserved{};
  std::uint32_t LastOpenTime = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2DoorStatus;
    return FieldList{Field("DoorID", &R::DoorID),         Field("IsOpen", &R::IsOpen),
                      Field("IsUnlocked", &R::IsUnlocked), Field("HeldOpen", &R::HeldOpen),
                      Field("UnlockFlags", &R::UnlockFlags), Field("LockFlags", &R::LockFlags),
                      Field("AlarmFlags", &R::AlarmFlags), ReservedField("Reserved", &R::Reserved),
                      Field("LastOpenTime", &R::LastOpenTime)};
  }
  // Takes in LastOpenTime, so two reports of an otherwise unchanged door differ once that value
  // changes.
  bool operator==(const VL2DoorStatus&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using DoorRecords = util::record::List<VL2DoorRelay, VL2DoorSensor, VL2Door, VL2DoorStatus>;

}  // namespace relvane::proto::command::door::data
