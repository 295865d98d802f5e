#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "proto/command/config/data/trigger_action.h"
#include "util/record/record.h"

// The lift records a device stores and reports: the lift with its serving
// devices, floors (one relay port each, with the floor's live state), alarm
// and tamper inputs tied to actions, dual authentication; and the live status
// of a lift.
namespace relvane::proto::command::lift::data {

using config::data::VL2Action;

inline constexpr std::size_t kNameSize = 144;
inline constexpr std::size_t kMaxDevices = 4;
inline constexpr std::size_t kMaxFloors = 255;  // not 256
inline constexpr std::size_t kMaxDualAuthGroups = 16;
inline constexpr std::size_t kMaxAlarms = 2;

// The live state of a floor.
struct VL2FloorStatus {
  static constexpr std::size_t kSize = 3;
  std::uint8_t Activated = 0;  // 1: activated
  std::uint8_t ActivateFlags = 0;
  std::uint8_t DeactivateFlags = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2FloorStatus;
    return FieldList{Field("Activated", &R::Activated), Field("ActivateFlags", &R::ActivateFlags),
                      Field("DeactivateFlags", &R::DeactivateFlags)};
  }
  bool operator==(const VL2FloorStatus&) const = default;
};

// One floor slot; DeviceID 0: empty.
struct VL2LiftFloor {
  static constexpr std::size_t kSize = 8;
  std::uint32_t DeviceID = 0;
  std::uint8_t Port = 0;
  VL2FloorStatus Status;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2LiftFloor;
    return FieldList{Field("DeviceID", &R::DeviceID), Field("Port", &R::Port), Field("Status", &R::Status)};
  }
  bool operator==(const VL2LiftFloor&) const = default;
};

// An alarm input; DeviceID 0: the alarm slot is empty.
struct VL2LiftSensor {
  static constexpr std::size_t kSize = 12;
  std::uint32_t DeviceID = 0;
  std::uint8_t Port = 0;
  std::uint8_t SwitchType = 0;
  std::uint16_t Duration = 0;
  std::uint32_t ScheduleID = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2LiftSensor;
    return FieldList{Field("DeviceID", &R::DeviceID), Field("Port", &R::Port), Field("SwitchType", &R::SwitchType),
                      Field("Duration", &R::Duration), Field("ScheduleID", &R::ScheduleID)};
  }
  bool operator==(const VL2LiftSensor&) const = default;
};

// An input and the action tied to it.
struct VL2LiftAlarm {
  static constexpr std::size_t kSize = 44;
  VL2LiftSensor Sensor;
  VL2Action Action;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2LiftAlarm;
    return FieldList{Field("Sensor", &R::Sensor), Field("Action", &R::Action)};
  }
  bool operator==(const VL2LiftAlarm&) const = default;
};

struct VL2Lift {
  static constexpr std::size_t kSize = 2424;
  std::uint32_t LiftID = 0;
  util::record::FixedText<kNameSize> Name{};
  std::array<std::uint32_t, kMaxDevices> DeviceID{};  // 0: empty slot; no count
  std::uint32_t ActivateTimeout = 0;
  std::uint32_t DualAuthTimeout = 0;
  std::uint8_t NumFloors = 0;
  std::uint8_t NumDualAuthApprovalGroups = 0;
  std::uint8_t DualAuthApprovalType = 0;
  std::uint8_t TamperOn = 0;
  std::array<std::uint8_t, kMaxDevices> DualAuthRequired{};  // per DeviceID slot
  std::uint32_t DualAuthScheduleID = 0;
  std::array<VL2LiftFloor, kMaxFloors> Floor{};
  std::array<std::uint32_t, kMaxDualAuthGroups> DualAuthApprovalGroupID{};
  std::array<VL2LiftAlarm, kMaxAlarms> Alarm{};
  VL2LiftAlarm Tamper;
  std::uint8_t AlarmFlags = 0;
  std::array<std::uint8_t, 3> Reserved{};

  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2Lift;
    return FieldList{Field("LiftID", &R::LiftID),
                      Field("Name", &R::Name),
                      Field("DeviceID", &R::DeviceID),
                      Field("ActivateTimeout", &R::ActivateTimeout),
                      Field("DualAuthTimeout", &R::DualAuthTimeout),
                      Field("NumFloors", &R::NumFloors),
                      Field("NumDualAuthApprovalGroups", &R::NumDualAuthApprovalGroups),
                      Field("DualAuthApprovalType", &R::DualAuthApprovalType),
                      Field("TamperOn", &R::TamperOn),
                      Field("DualAuthRequired", &R::DualAuthRequired),
                      Field("DualAuthScheduleID", &R::DualAuthScheduleID),
                      Field("Floor", &R::Floor),
                      Field("DualAuthApprovalGroupID", &R::DualAuthApprovalGroupID),
                      Field("Alarm", &R::Alarm),
                      Field("Tamper", &R::Tamper),
                      Field("AlarmFlags", &R::AlarmFlags),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2Lift&) const = default;
};

// The live status of a lift. NumFloors is 16 bits wide, but only the first
// 255 floors exist.
struct VL2LiftStatus {
  static constexpr std::size_t kSize = 776;
  std::uint32_t LiftID = 0;
  std::uint16_t NumFloors = 0;
  std::uint8_t AlarmFlags = 0;
  std::uint8_t TamperOn = 0;
  std::array<VL2FloorStatus, kMaxFloors> Floors{};
  std::array<std::uint8_t, 3> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2LiftStatus;
    return FieldList{Field("LiftID", &R::LiftID),     Field("NumFloors", &R::NumFloors),
                      Field("AlarmFlags", &R::AlarmFlags), Field("TamperOn", &R::TamperOn),
                      Field("Floors", &R::Floors),     ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2LiftStatus&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using LiftRecords =
    util::record::List<VL2FloorStatus, VL2LiftFloor, VL2LiftSensor, VL2LiftAlarm, VL2Lift, VL2LiftStatus>;

}  // namespace relvane::proto::command::lift::data
