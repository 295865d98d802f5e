#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/command/card/data/card.h"
#include "proto/command/zone/data/zone.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"
#include "util/record/record.h"

// The two zone kinds whose record grows with its lists: a fixed head whose
// counts say how many entries of each section follow, all back to back with
// no length of their own. Several zones in one payload stand back to back.
namespace relvane::proto::command::zone::data {

using card::data::VL2CSNCard;

// ---- intrusion alarm ----

struct VL2AlarmZoneMember {
  static constexpr std::size_t kSize = 8;
  std::uint32_t DeviceID = 0;
  std::uint8_t InputType = 0;
  std::uint8_t OperationType = 0;
  std::array<std::uint8_t, 2> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2AlarmZoneMember;
    return FieldList{Field("DeviceID", &R::DeviceID), Field("InputType", &R::InputType),
                      Field("OperationType", &R::OperationType), ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2AlarmZoneMember&) const = default;
};

struct VL2AlarmZoneInput {
  static constexpr std::size_t kSize = 12;
  std::uint32_t DeviceID = 0;
  std::uint8_t Port = 0;
  std::uint8_t SwitchType = 0;
  std::uint16_t Duration = 0;
  std::uint8_t OperationType = 0;
  std::array<std::uint8_t, 3> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2AlarmZoneInput;
    return FieldList{Field("DeviceID", &R::DeviceID),     Field("Port", &R::Port),
                      Field("SwitchType", &R::SwitchType), Field("Duration", &R::Duration),
                      Field("OperationType", &R::OperationType), ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2AlarmZoneInput&) const = default;
};

// An event code and the action it runs; the interlock output has this layout.
struct VL2AlarmZoneOutput {
  static constexpr std::size_t kSize = 36;
  std::uint16_t Event = 0;
  std::array<std::uint8_t, 2> Reserved{};
  VL2Action Action;
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2AlarmZoneOutput;
    return FieldList{Field("Event", &R::Event), ReservedField("Reserved", &R::Reserved), Field("Action", &R::Action)};
  }
  bool operator==(const VL2AlarmZoneOutput&) const = default;
};

// The head of an intrusion alarm zone.
struct VL2IntrusionAlarmZone {
  static constexpr std::size_t kSize = 168;
  std::uint32_t ZoneID = 0;
  util::record::FixedText<kNameSize> Name{};
  std::uint8_t ArmDelay = 0;
  std::uint8_t AlarmDelay = 0;
  std::uint8_t Disabled = 0;
  std::uint8_t Reserved = 0;
  std::uint8_t NumReaders = 0;
  std::uint8_t NumInputs = 0;
  std::uint8_t NumOuts = 0;
  std::uint8_t NumCards = 0;
  std::uint8_t NumDoors = 0;
  std::uint8_t NumGroups = 0;
  std::array<std::uint8_t, 10> Reserved2{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2IntrusionAlarmZone;
    return FieldList{Field("ZoneID", &R::ZoneID),         Field("Name", &R::Name),
                      Field("ArmDelay", &R::ArmDelay),     Field("AlarmDelay", &R::AlarmDelay),
                      Field("Disabled", &R::Disabled),     ReservedField("Reserved", &R::Reserved),
                      Field("NumReaders", &R::NumReaders), Field("NumInputs", &R::NumInputs),
                      Field("NumOuts", &R::NumOuts),       Field("NumCards", &R::NumCards),
                      Field("NumDoors", &R::NumDoors),     Field("NumGroups", &R::NumGroups),
                      ReservedField("Reserved2", &R::Reserved2)};
  }
  bool operator==(const VL2IntrusionAlarmZone&) const = default;
};

// One intrusion alarm zone: the head and its sections. Every count of the
// head equals the length of its list; the reader builds the lists to the
// counts, and whoever builds a zone to send sets the counts from the lists.
struct VL2IntrusionAlarmZoneBlob {
  VL2IntrusionAlarmZone IntrusionAlarmZone;
  std::vector<VL2AlarmZoneMember> Members;
  std::vector<VL2AlarmZoneInput> Inputs;
  std::vector<VL2AlarmZoneOutput> Outputs;
  std::vector<VL2CSNCard> Cards;
  std::vector<std::uint32_t> DoorIDs;
  std::vector<std::uint32_t> GroupIDs;
  bool operator==(const VL2IntrusionAlarmZoneBlob&) const = default;
};

// Appends one zone image.
void marshallIntrusionBlob(const VL2IntrusionAlarmZoneBlob& blob, util::conv::ByteWriter& w);
// Reads one zone image at the reader's position. A section that breaks off
// fails with its own text ("Invalid member data: EOF" and so on).
util::err::Result<VL2IntrusionAlarmZoneBlob> unmarshallIntrusionBlob(util::conv::ByteReader& r);

// ---- interlock ----

struct VL2InterlockZone {
  static constexpr std::size_t kSize = 160;
  std::uint32_t ZoneID = 0;
  util::record::FixedText<kNameSize> Name{};
  std::uint8_t Disabled = 0;
  std::uint8_t NumInputs = 0;
  std::uint8_t NumOutputs = 0;
  std::uint8_t NumDoors = 0;
  std::array<std::uint8_t, 8> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2InterlockZone;
    return FieldList{Field("ZoneID", &R::ZoneID),         Field("Name", &R::Name),
                      Field("Disabled", &R::Disabled),     Field("NumInputs", &R::NumInputs),
                      Field("NumOutputs", &R::NumOutputs), Field("NumDoors", &R::NumDoors),
                      ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2InterlockZone&) const = default;
};

// The interlock input and output have the intrusion zone's layouts.
using VL2InterlockZoneInput = VL2AlarmZoneInput;
using VL2InterlockZoneOutput = VL2AlarmZoneOutput;

struct VL2InterlockZoneBlob {
  VL2InterlockZone InterlockZone;
  std::vector<VL2InterlockZoneInput> Inputs;
  std::vector<VL2InterlockZoneOutput> Outputs;
  std::vector<std::uint32_t> DoorIDs;
  bool operator==(const VL2InterlockZoneBlob&) const = default;
};

void marshallInterlockBlob(const VL2InterlockZoneBlob& blob, util::conv::ByteWriter& w);
util::err::Result<VL2InterlockZoneBlob> unmarshallInterlockBlob(util::conv::ByteReader& r);

// Every record of this file, for the golden table and the fuzz target.
using BlobRecords = util::record::List<VL2AlarmZoneMember, VL2AlarmZoneInput, VL2AlarmZoneOutput,
                                       VL2IntrusionAlarmZone, VL2InterlockZone>;

}  // namespace relvane::proto::command::zone::data
