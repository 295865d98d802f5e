/*
 * Lays out the access-control records as plain structs whose Fields() lists pair a name with a
 * member pointer, so the record utilities can walk any of them without code written per type. The
 * two small pair structs serve as the array elements of the two level records. Each kSize is the
 * plain sum of its field sizes, with Reserved arrays filling up after the narrow fields.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/record/record.h"

// The access-control records a device stores: access groups (the access
// levels they grant), access levels (doors paired with schedules) and floor
// levels (lift floors paired with schedules). Each holds up to 128 entries; a
// count byte says how many are in use, from the first entry on.
namespace relvane::proto::command::access::data {

// Entries of one record's list, and bytes of a name.
inline constexpr std::size_t kMaxEntries = 128;
inline constexpr std::size_t kNameSize = 144;

// The size adds up as 4 (ID) + 144 (Name) + 1 (count) + 3 (Reserved) + 128 * 4 (AccessLevels) =
// 664, so changing a field or kMaxEntries means changing kSize too.
struct VL2AccessGroup {
  static constexpr std::size_t kSize = 664;
  std::uint32_t ID = 0;
  util::record::FixedText<kNameSize> Name{};
  // The byte could express 255, but the array has 128 slots, so meaningful values run from 0 to
  // 128.
  std::uint8_t NumAccessLevels = 0;
  // Brings the count byte up to four, so AccessLevels starts at offset 152, a multiple of its
  // element size.
  std::array<std::uint8_t, 3> Reserved{};
  std::array<std::uint32_t, kMaxEntries> AccessLevels{};
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("ID", &VL2AccessGroup::ID), Field("Name", &VL2AccessGroup::Name),
                      Field("NumAccessLevels", &VL2AccessGroup::NumAccessLevels),
                      ReservedField("Reserved", &VL2AccessGroup::Reserved),
                      Field("AccessLevels", &VL2AccessGroup::AccessLevels)};
  }
  // Compares the whole array, so leftovers beyond the count make two otherwise equal groups
  // differ.
  bool operator==(const VL2AccessGroup&) const = default;
};

struct VL2DoorSchedule {
  static constexpr std::size_t kSize = 8;
  std::uint32_t DoorID = 0;
  std::uint32_t ScheduleID = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("DoorID", &VL2DoorSchedule::DoorID), Field("ScheduleID", &VL2DoorSchedule::ScheduleID)};
  }
  bool operator==(const VL2DoorSchedule&) const = default;
};

// 152 bytes come before the array, as in the access group, and 128 * 8 bytes of pairs follow:
// 1176.
struct VL2AccessLevel {
  static constexpr std::size_t kSize = 1176;
  std::uint32_t ID = 0;
  util::record::FixedText<kNameSize> Name{};
  std::uint8_t NumDoorSchedules = 0;
  std::array<std::uint8_t, 3> Reserved{};
  std::array<VL2DoorSchedule, kMaxEntries> DoorSchedules{};
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("ID", &VL2AccessLevel::ID), Field("Name", &VL2AccessLevel::Name),
                      Field("NumDoorSchedules", &VL2AccessLevel::NumDoorSchedules),
                      ReservedField("Reserved", &VL2AccessLevel::Reserved),
                      Field("DoorSchedules", &VL2AccessLevel::DoorSchedules)};
  }
  bool operator==(const VL2AccessLevel&) const = default;
};

struct VL2FloorSchedule {
  static constexpr std::size_t kSize = 12;
  std::uint32_t LiftID = 0;
  std::uint16_t FloorIndex = 0;
  // Fills the gap after the 16-bit FloorIndex, so ScheduleID sits at offset 8 and the record ends
  // at 12.
  std::array<std::uint8_t, 2> Reserved{};
  std::uint32_t ScheduleID = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("LiftID", &VL2FloorSchedule::LiftID), Field("FloorIndex", &VL2FloorSchedule::FloorIndex),
                      ReservedField("Reserved", &VL2FloorSchedule::Reserved),
                      Field("ScheduleID", &VL2FloorSchedule::ScheduleID)};
  }
  bool operator==(const VL2FloorSchedule&) const = default;
};

// 152 + 128 * 12 = 1688.
struct VL2FloorLevel {
  static constexpr std::size_t kSize = 1688;
  std::uint32_t ID = 0;
  util::record::FixedText<kNameSize> Name{};
  std::uint8_t NumFloorSchedules = 0;
  std::array<std::uint8_t, 3> Reserved{};
  std::array<VL2FloorSchedule, kMaxEntries> FloorSchedules{};
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("ID", &VL2FloorLevel::ID), Field("Name", &VL2FloorLevel::Name),
                      Field("NumFloorSchedules", &VL2FloorLevel::NumFloorSchedules),
                      ReservedField("Reserved", &VL2FloorLevel::Reserved),
                      Field("FloorSchedules", &VL2FloorLevel::FloorSchedules)};
  }
  bool operator==(const VL2FloorLevel&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using AccessRecords =
    util::record::List<VL2AccessGroup, VL2DoorSchedule, VL2AccessLevel, VL2FloorSchedule, VL2FloorLevel>;

}  // namespace relvane::proto::command::access::data
