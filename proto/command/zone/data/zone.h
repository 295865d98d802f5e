/*
 * Describes the fixed-size zone records as plain structs, each with its size in bytes and a
 * Fields() list through which util::record encodes and decodes it. Readers, sensors, lifts and
 * alarm actions are nested records held in arrays of fixed capacity, so a zone takes the same
 * number of bytes however few slots are used. The member sizes add up to kSize, so a change to a
 * member, a capacity or a nested record must be matched there. The two enums become text through
 * String, which the fmt formatters at the end call, so log lines can print them directly.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "proto/command/config/data/trigger_action.h"
#include "util/record/record.h"

// The zones a device keeps, of seven kinds, and the status it reports for a
// zone of any kind. The records of the five kinds of a fixed size are here;
// the two kinds whose record grows with its lists (intrusion alarm and
// interlock) are in blob.h.
namespace relvane::proto::command::zone::data {

using config::data::VL2Action;

// The kind of a zone: one byte on the device, the same numbers in the API.
enum class ZoneType : std::uint8_t {
  // The numbers themselves are sent to the device in a status request, so an existing value must
  // not be renumbered.
  APB = 0,
  TIMED_APB = 1,
  FIRE_ALARM = 2,
  SCHEDULED_LOCK_UNLOCK = 3,
  INTRUSION_ALARM = 4,
  INTERLOCK_ALARM = 5,
  LIFT_LOCK_UNLOCK = 6,  // the device has no name for it
};

// The status bits of a zone.
enum class ZoneStatus : std::uint8_t {
  // The absence of all bits, so it is tested by equality; masking with it gives 0 for every
  // status.
  NORMAL = 0,
  ALARM = 1,
  SCHEDULED_LOCKED = 2,
  SCHEDULED_UNLOCKED = 4,
  // Each named state but NORMAL has a bit of its own, so an armed zone in alarm reads 8 + 1 = 9. A
  // scoped enum has no built-in bit operators, so testing one bit takes a cast to the number
  // first.
  ARM = 8,
};

// Bytes that a zone name takes in the record, however short the text is.
inline constexpr std::size_t kNameSize = 144;
// The zone record sizes leave 160 bytes for these slots, 32 for each action.
inline constexpr std::size_t kMaxAlarms = 5;
// Shared by the anti-passback and both lock records: one more group would add 4 bytes to each of
// them and shift what follows.
inline constexpr std::size_t kMaxBypassGroups = 16;
inline constexpr std::size_t kMaxUnlockGroups = 16;

// The status of one zone as the device reports it.
struct VL2ZoneStatus {
  // 4 + 1 + 1 + 6 bytes. A status reply is a run of these, so 36 bytes are three zones.
  static constexpr std::size_t kSize = 12;
  std::uint32_t ZoneID = 0;
  // Can hold a combination of bits that equals none of the enumerators, so a switch over it needs
  // a default.
  ZoneStatus Status = ZoneStatus::NORMAL;
  std::uint8_t Disabled = 0;  // 1: disabled; any other value: enabled
  std::array<std::uint8_t, 6> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2ZoneStatus;
    // The entries follow the order of the members. A new member needs an entry here as well as
    // room in kSize, and filler bytes are entered with ReservedField instead of Field.
    return FieldList{Field("ZoneID", &R::ZoneID), Field("Status", &R::Status), Field("Disabled", &R::Disabled),
                      ReservedField("Reserved", &R::Reserved)};
  }
  // Compares the reserved bytes too, so two statuses that agree in zone, status and flag still
  // differ if their filler does.
  bool operator==(const VL2ZoneStatus&) const = default;
};

// ---- anti-passback ----

inline constexpr std::size_t kMaxAPBReaders = 64;

// One reader of an anti-passback zone; the 64 slots of a zone take 64 * 8 = 512 bytes.
struct VL2ApbMember {
  static constexpr std::size_t kSize = 8;
  std::uint32_t DeviceID = 0;
  std::uint8_t Type = 0;  // 0 entry, 1 exit reader
  std::array<std::uint8_t, 3> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2ApbMember;
    return FieldList{Field("DeviceID", &R::DeviceID), Field("Type", &R::Type), ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2ApbMember&) const = default;
};

// The timed zone's member has no reader type.
struct VL2TimedApbMember {
  // 4 + 4 bytes, the same size as VL2ApbMember, so the reader array takes 512 bytes in both
  // anti-passback records.
  static constexpr std::size_t kSize = 8;
  std::uint32_t DeviceID = 0;
  std::array<std::uint8_t, 4> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2TimedApbMember;
    return FieldList{Field("DeviceID", &R::DeviceID), ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2TimedApbMember&) const = default;
};

// The two anti-passback zone records differ only in their member record and
// the reserved area after the members.
template <typename Member, std::size_t ReservedSize, std::size_t Size>
struct AntiPassbackZoneRecord {
  // Given by the alias, not computed. The fields before Alarm take 160 bytes, the actions 160, the
  // readers 512 and the bypass groups 64, which is 896 plus ReservedSize: 1408 with 512 reserved
  // bytes, 1216 with 320.
  static constexpr std::size_t kSize = Size;
  std::uint32_t ZoneID = 0;
  util::record::FixedText<kNameSize> Name{};
  std::uint8_t Type = 0;  // 0 hard, 1 soft
  // Number of slots in use in Readers, at most kMaxAPBReaders. The byte could hold up to 255, so a
  // loop over the readers must also stop at the capacity.
  std::uint8_t NumReaders = 0;
  std::uint8_t NumBypassGroups = 0;
  std::uint8_t Disabled = 0;
  std::uint8_t Alarmed = 0;
  std::array<std::uint8_t, 3> Reserved{};
  std::uint32_t ResetDuration = 0;
  // No count goes with the actions, so a reader has to look at all five slots and skip the empty
  // ones.
  std::array<VL2Action, kMaxAlarms> Alarm{};  // DeviceID 0: empty slot
  std::array<Member, kMaxAPBReaders> Readers{};
  std::array<std::uint8_t, ReservedSize> Reserved2{};
  std::array<std::uint32_t, kMaxBypassGroups> BypassGroupIDs{};
  // One list serves both zone records; the difference between the members comes in through the
  // Fields() of Member.
  static constexpr auto Fields() {
    using namespace util::record;
    using R = AntiPassbackZoneRecord;
    return FieldList{Field("ZoneID", &R::ZoneID),
                      Field("Name", &R::Name),
                      Field("Type", &R::Type),
                      Field("NumReaders", &R::NumReaders),
                      Field("NumBypassGroups", &R::NumBypassGroups),
                      Field("Disabled", &R::Disabled),
                      Field("Alarmed", &R::Alarmed),
                      ReservedField("Reserved", &R::Reserved),
                      Field("ResetDuration", &R::ResetDuration),
                      Field("Alarm", &R::Alarm),
                      Field("Readers", &R::Readers),
                      ReservedField("Reserved2", &R::Reserved2),
                      Field("BypassGroupIDs", &R::BypassGroupIDs)};
  }
  // Slots past the counts are compared as well, so leftovers in unused readers make two otherwise
  // equal zones differ.
  bool operator==(const AntiPassbackZoneRecord&) const = default;
};

using VL2AntiPassbackZone = AntiPassbackZoneRecord<VL2ApbMember, 512, 1408>;
using VL2TimedAntiPassbackZone = AntiPassbackZoneRecord<VL2TimedApbMember, 320, 1216>;

// ---- fire alarm ----

inline constexpr std::size_t kMaxFireSensors = 8;
// The door ids are plain 4-byte numbers, 128 bytes in all.
inline constexpr std::size_t kMaxFireDoors = 32;

// One input that can set off the zone, 4 + 1 + 1 + 2 bytes; eight of them take 64 bytes in the
// zone record.
struct VL2FireSensor {
  static constexpr std::size_t kSize = 8;
  std::uint32_t DeviceID = 0;
  std::uint8_t Port = 0;
  std::uint8_t SwitchType = 0;
  std::uint16_t Duration = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2FireSensor;
    return FieldList{Field("DeviceID", &R::DeviceID), Field("Port", &R::Port), Field("SwitchType", &R::SwitchType),
                      Field("Duration", &R::Duration)};
  }
  bool operator==(const VL2FireSensor&) const = default;
};

// Alarmed comes before Disabled here, unlike the anti-passback records.
struct VL2FireAlarmZone {
  // 160 bytes before Sensors, then 64 for sensors, 160 for actions, 32 reserved and 128 for doors
  // make 544.
  static constexpr std::size_t kSize = 544;
  std::uint32_t ZoneID = 0;
  util::record::FixedText<kNameSize> Name{};
  // NumSensors counts slots of Sensors (up to 8) and NumDoors those of DoorIDs (up to 32). The
  // arrays keep their full length in the record whatever the counts say.
  std::uint8_t NumSensors = 0;
  std::uint8_t NumDoors = 0;
  // Swapping this with Disabled would still compile and still add up to 544, but would exchange
  // the two flags without any error.
  std::uint8_t Alarmed = 0;
  std::uint8_t Disabled = 0;
  std::array<std::uint8_t, 8> Reserved{};
  std::array<VL2FireSensor, kMaxFireSensors> Sensors{};
  std::array<VL2Action, kMaxAlarms> Alarm{};
  std::array<std::uint8_t, 32> Reserved2{};
  std::array<std::uint32_t, kMaxFireDoors> DoorIDs{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2FireAlarmZone;
    return FieldList{Field("ZoneID", &R::ZoneID),
                      Field("Name", &R::Name),
                      Field("NumSensors", &R::NumSensors),
                      Field("NumDoors", &R::NumDoors),
                      Field("Alarmed", &R::Alarmed),
                      Field("Disabled", &R::Disabled),
                      ReservedField("Reserved", &R::Reserved),
                      Field("Sensors", &R::Sensors),
                      Field("Alarm", &R::Alarm),
                      ReservedField("Reserved2", &R::Reserved2),
                      Field("DoorIDs", &R::DoorIDs)};
  }
  bool operator==(const VL2FireAlarmZone&) const = default;
};

// ---- scheduled lock/unlock ----

inline constexpr std::size_t kMaxLockDoors = 32;

struct VL2ScheduledLockUnlockZone {
  // The fields before Alarm take 168 bytes, the actions 160 and the reserved area 32, so DoorIDs
  // starts at byte 360. The doors take 128 bytes and the two group lists 64 each, which gives 616.
  static constexpr std::size_t kSize = 616;
  std::uint32_t ZoneID = 0;
  util::record::FixedText<kNameSize> Name{};
  std::uint32_t LockScheduleID = 0;
  std::uint32_t UnlockScheduleID = 0;
  // The three counts belong to DoorIDs, BypassGroupIDs and UnlockGroupIDs, the last three arrays
  // of the record, in the same order.
  std::uint8_t NumDoors = 0;
  std::uint8_t NumBypassGroups = 0;
  std::uint8_t NumUnlockGroups = 0;
  std::uint8_t BidirectionalLock = 0;
  std::uint8_t Disabled = 0;
  std::uint8_t Alarmed = 0;
  // Fills bytes 162 to 167, so that Alarm starts at byte 168.
  std::array<std::uint8_t, 6> Reserved{};
  std::array<VL2Action, kMaxAlarms> Alarm{};
  std::array<std::uint8_t, 32> Reserved2{};
  std::array<std::uint32_t, kMaxLockDoors> DoorIDs{};
  std::array<std::uint32_t, kMaxBypassGroups> BypassGroupIDs{};
  std::array<std::uint32_t, kMaxUnlockGroups> UnlockGroupIDs{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2ScheduledLockUnlockZone;
    return FieldList{Field("ZoneID", &R::ZoneID),
                      Field("Name", &R::Name),
                      Field("LockScheduleID", &R::LockScheduleID),
                      Field("UnlockScheduleID", &R::UnlockScheduleID),
                      Field("NumDoors", &R::NumDoors),
                      Field("NumBypassGroups", &R::NumBypassGroups),
                      Field("NumUnlockGroups", &R::NumUnlockGroups),
                      Field("BidirectionalLock", &R::BidirectionalLock),
                      Field("Disabled", &R::Disabled),
                      Field("Alarmed", &R::Alarmed),
                      ReservedField("Reserved", &R::Reserved),
                      Field("Alarm", &R::Alarm),
                      ReservedField("Reserved2", &R::Reserved2),
                      Field("DoorIDs", &R::DoorIDs),
                      Field("BypassGroupIDs", &R::BypassGroupIDs),
                      Field("UnlockGroupIDs", &R::UnlockGroupIDs)};
  }
  bool operator==(const VL2ScheduledLockUnlockZone&) const = default;
};

// ---- lift lock/unlock ----

inline constexpr std::size_t kMaxZoneLifts = 32;
// Each floor is a one-byte index, so 256 slots are enough to name every value from 0 to 255 once.
inline constexpr std::size_t kMaxZoneFloors = 256;

// One lift of a lift lock zone with its floor indexes (not the floor record
// of the lift commands).
struct VL2LiftFloor {
  // 4 + 2 + 2 + 256 bytes, all of them present even for a lift with one floor.
  static constexpr std::size_t kSize = 264;
  std::uint32_t LiftID = 0;
  // Two bytes wide because a full list counts 256 floors, one more than a byte can hold.
  std::uint16_t NumFloors = 0;
  std::uint16_t Reserved = 0;
  std::array<std::uint8_t, kMaxZoneFloors> FloorIndex{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2LiftFloor;
    return FieldList{Field("LiftID", &R::LiftID), Field("NumFloors", &R::NumFloors),
                      ReservedField("Reserved", &R::Reserved), Field("FloorIndex", &R::FloorIndex)};
  }
  bool operator==(const VL2LiftFloor&) const = default;
};

// LockScheduleID and UnlockScheduleID carry the activate and deactivate
// schedules.
struct VL2LiftLockUnlockZone {
  // The same 360 bytes up to the first list as the scheduled lock record, then 32 lifts of 264
  // bytes (8448) and two group lists of 64. Nearly all of the size is lift slots, so pass this
  // record by reference.
  static constexpr std::size_t kSize = 8936;
  std::uint32_t ZoneID = 0;
  util::record::FixedText<kNameSize> Name{};
  std::uint32_t LockScheduleID = 0;
  std::uint32_t UnlockScheduleID = 0;
  std::uint8_t NumLifts = 0;
  std::uint8_t NumBypassGroups = 0;
  std::uint8_t NumUnlockGroups = 0;
  // Stands where the scheduled lock record has BidirectionalLock and keeps Disabled at byte 160 in
  // both.
  std::uint8_t Reserved1 = 0;
  std::uint8_t Disabled = 0;
  std::uint8_t Alarmed = 0;
  std::array<std::uint8_t, 6> Reserved2{};
  std::array<VL2Action, kMaxAlarms> Alarm{};
  std::array<std::uint8_t, 32> Reserved3{};
  // Counted on two levels: NumLifts gives the slots in use, and NumFloors in each slot gives the
  // floors of that lift.
  std::array<VL2LiftFloor, kMaxZoneLifts> LiftFloors{};
  std::array<std::uint32_t, kMaxBypassGroups> BypassGroupIDs{};
  std::array<std::uint32_t, kMaxUnlockGroups> UnlockGroupIDs{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2LiftLockUnlockZone;
    return FieldList{Field("ZoneID", &R::ZoneID),
                      Field("Name", &R::Name),
                      Field("LockScheduleID", &R::LockScheduleID),
                      Field("UnlockScheduleID", &R::UnlockScheduleID),
                      Field("NumLifts", &R::NumLifts),
                      Field("NumBypassGroups", &R::NumBypassGroups),
                      Field("NumUnlockGroups", &R::NumUnlockGroups),
                      ReservedField("Reserved1", &R::Reserved1),
                      Field("Disabled", &R::Disabled),
                      Field("Alarmed", &R::Alarmed),
                      ReservedField("Reserved2", &R::Reserved2),
                      Field("Alarm", &R::Alarm),
                      ReservedField("Reserved3", &R::Reserved3),
                      Field("LiftFloors", &R::LiftFloors),
                      Field("BypassGroupIDs", &R::BypassGroupIDs),
                      Field("UnlockGroupIDs", &R::UnlockGroupIDs)};
  }
  bool operator==(const VL2LiftLockUnlockZone&) const = default;
};

// "VL2_ZONE_APB" and so on; "ZoneType(6)" for a value without a name (the
// device has none for lift lock zones).
std::string String(ZoneType t);
// "VL2_ZONE_STATUS_NORMAL" and so on; "ZoneStatus(3)" for a value without a
// name (a combination of bits).
std::string String(ZoneStatus s);

// Every record of this file, for the golden table and the fuzz target.
using ZoneRecords =
    util::record::List<VL2ZoneStatus, VL2ApbMember, VL2AntiPassbackZone, VL2TimedApbMember, VL2TimedAntiPassbackZone,
                       VL2FireSensor, VL2FireAlarmZone, VL2ScheduledLockUnlockZone, VL2LiftFloor,
                       VL2LiftLockUnlockZone>;

}  // namespace relvane::proto::command::zone::data

// Stands outside the zone namespace because a specialization of an fmt template cannot be declared
// inside an unrelated namespace. The inherited parse keeps the string options working: "{:>16}"
// puts four spaces before "VL2_ZONE_APB".
template <>
struct fmt::formatter<relvane::proto::command::zone::data::ZoneType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(relvane::proto::command::zone::data::ZoneType t, Ctx& ctx) const {
    // String returns a temporary that lives until the end of this full expression, so the view
    // onto it stays valid while the text is written.
    return fmt::formatter<std::string_view>::format(relvane::proto::command::zone::data::String(t), ctx);
  }
};
// Prints the whole status value as one text, so a combination of bits shows up as its number and
// not as a list of names.
template <>
struct fmt::formatter<relvane::proto::command::zone::data::ZoneStatus> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(relvane::proto::command::zone::data::ZoneStatus s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(relvane::proto::command::zone::data::String(s), ctx);
  }
};
