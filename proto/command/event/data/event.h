#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>

#include "proto/command/event/data/code.h"
#include "util/conv/bytes.h"
#include "util/record/record.h"

// The event-log record of the devices, the filter of a filtered log read,
// the framing of the extended log, and the views that read the record's
// entity field by event code.
namespace relvane::proto::command::event::data {

using util::conv::Bytes;

// A user identifier: text, zero-padded.
using VL2UserID = util::record::FixedText<32>;

// Bit 0 of VL2Event.Flag: the device keeps an image with the event.
inline constexpr std::uint8_t kEventFlagImage = 0x1;

// One entry of a device's event log (48 bytes). EntityID is a union whose
// meaning depends on Code: read it through the views below.
struct VL2Event {
  static constexpr std::size_t kSize = 48;
  std::uint32_t ID = 0;
  std::uint32_t Timestamp = 0;  // the device's time, passed on unchanged
  std::uint32_t DeviceID = 0;
  std::array<std::uint8_t, 32> EntityID{};
  EventCode Code{};
  std::uint8_t TNAKey = 0;
  std::uint8_t Flag = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("ID", &VL2Event::ID),           Field("Timestamp", &VL2Event::Timestamp),
                      Field("DeviceID", &VL2Event::DeviceID), Field("EntityID", &VL2Event::EntityID),
                      Field("Code", &VL2Event::Code),        Field("TNAKey", &VL2Event::TNAKey),
                      Field("Flag", &VL2Event::Flag)};
  }
  bool operator==(const VL2Event&) const = default;
};

// One search criterion of a filtered log read (44 bytes); the device applies
// it.
struct VL2EventFilter {
  static constexpr std::size_t kSize = 44;
  VL2UserID UserID{};
  std::uint32_t Start = 0;
  std::uint32_t End = 0;
  EventCode Code{};
  std::uint8_t TNAKey = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("UserID", &VL2EventFilter::UserID), Field("Start", &VL2EventFilter::Start),
                      Field("End", &VL2EventFilter::End),       Field("Code", &VL2EventFilter::Code),
                      Field("TNAKey", &VL2EventFilter::TNAKey), Pad<1>{}};
  }
  bool operator==(const VL2EventFilter&) const = default;
};

// The state of an input port as an input event reports it: 0 open,
// 1 closed, 2 supervised input short-circuited, 3 supervised input open.
using PortValue = std::int8_t;

// Entity of an input event (0x3F00, 0x4600, 0x4700): the first 7 bytes.
struct VL2EventInputInfo {
  static constexpr std::size_t kSize = 7;
  std::uint32_t IODeviceID = 0;
  std::uint16_t Port = 0;
  PortValue Value = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("IODeviceID", &VL2EventInputInfo::IODeviceID), Field("Port", &VL2EventInputInfo::Port),
                      Field("Value", &VL2EventInputInfo::Value)};
  }
  bool operator==(const VL2EventInputInfo&) const = default;
};

// Entity of an intrusion-zone arming failure or alarm (0x9300, 0x9800).
struct VL2EventAlarmZoneInfo {
  static constexpr std::size_t kSize = 14;
  std::uint32_t ZoneID = 0;
  std::uint32_t DoorID = 0;
  std::uint32_t IODeviceID = 0;
  std::uint16_t Port = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("ZoneID", &VL2EventAlarmZoneInfo::ZoneID), Field("DoorID", &VL2EventAlarmZoneInfo::DoorID),
                      Field("IODeviceID", &VL2EventAlarmZoneInfo::IODeviceID),
                      Field("Port", &VL2EventAlarmZoneInfo::Port)};
  }
  bool operator==(const VL2EventAlarmZoneInfo&) const = default;
};

// Entity of an interlock-zone violation (0xA000).
struct VL2EventInterlockZoneInfo {
  static constexpr std::size_t kSize = 20;
  std::uint32_t ZoneID = 0;
  std::array<std::uint32_t, 4> DoorIDs{};

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("ZoneID", &VL2EventInterlockZoneInfo::ZoneID),
                      Field("DoorIDs", &VL2EventInterlockZoneInfo::DoorIDs)};
  }
  bool operator==(const VL2EventInterlockZoneInfo&) const = default;
};

// The head of an extended-log entry (12 bytes): the entry's id, then the
// frame of its sub-records (Mask is not read; Size counts the bytes of the
// sub-records, each with its own 8-byte frame).
struct VL2EventExtHeader {
  static constexpr std::size_t kSize = 12;
  std::uint32_t ID = 0;
  std::uint32_t Mask = 0;
  std::uint32_t Size = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("ID", &VL2EventExtHeader::ID), Field("Mask", &VL2EventExtHeader::Mask),
                      Field("Size", &VL2EventExtHeader::Size)};
  }
  bool operator==(const VL2EventExtHeader&) const = default;
};

// The extended information of an extended-log entry (12 bytes).
struct VL2EventExtInfo {
  static constexpr std::size_t kSize = 12;
  std::uint32_t Timestamp = 0;
  std::uint32_t DeviceID = 0;
  EventCode Code{};

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Timestamp", &VL2EventExtInfo::Timestamp), Field("DeviceID", &VL2EventExtInfo::DeviceID),
                      Field("Code", &VL2EventExtInfo::Code), Pad<2>{}};
  }
  bool operator==(const VL2EventExtInfo&) const = default;
};

// One image-log filter of a device (8 bytes): events of this main code (its
// high byte) keep an image while the schedule is active.
struct VL2ImageEventFilter {
  static constexpr std::size_t kSize = 8;
  std::uint8_t MainEventCode = 0;
  std::array<std::uint8_t, 3> Reserved{};
  std::uint32_t ScheduleID = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("MainEventCode", &VL2ImageEventFilter::MainEventCode),
                      ReservedField("Reserved", &VL2ImageEventFilter::Reserved),
                      Field("ScheduleID", &VL2ImageEventFilter::ScheduleID)};
  }
  bool operator==(const VL2ImageEventFilter&) const = default;
};

// The event configuration of a device (configuration mask 0x800000, 292
// bytes): its image-log filters.
struct VL2EventConfig {
  static constexpr std::size_t kSize = 292;
  static constexpr std::size_t kMaxImageEventFilter = 32;
  std::uint32_t NumImageEventFilter = 0;
  std::array<VL2ImageEventFilter, kMaxImageEventFilter> ImageEventFilter{};
  std::array<std::uint8_t, 32> Reserved{};

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("NumImageEventFilter", &VL2EventConfig::NumImageEventFilter),
                      Field("ImageEventFilter", &VL2EventConfig::ImageEventFilter),
                      ReservedField("Reserved", &VL2EventConfig::Reserved)};
  }
  bool operator==(const VL2EventConfig&) const = default;
};

// ---- the views of EntityID by event code ----

// The numeric entity: the door, lift or zone for those codes (bytes 0-3);
// for every other code 0 when the 32 bytes are valid UTF-8 (a user
// identifier), else bytes 0-3.
std::uint32_t GetUID(const VL2Event& e);
// The 32 bytes for a card verification failure (0x1102), else empty.
Bytes GetCardData(const VL2Event& e);
std::optional<VL2EventInputInfo> GetInputInfo(const VL2Event& e);
std::optional<VL2EventAlarmZoneInfo> GetAlarmZoneInfo(const VL2Event& e);
std::optional<VL2EventInterlockZoneInfo> GetInterlockZoneInfo(const VL2Event& e);


// ---- in memory ----

// A real-time event with the temperature its notification carried. One is
// made per notification and shared, read-only, by every queue that takes it.
struct VL2EventWithTemperature {
  VL2Event Event;
  std::uint32_t Temperature = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Event", &VL2EventWithTemperature::Event),
                      Field("Temperature", &VL2EventWithTemperature::Temperature)};
  }
  bool operator==(const VL2EventWithTemperature&) const = default;
};

// The records the extended log reads assemble, one per entry that carries
// the read's own kind. Fields a sub-record did not set stay zero.
struct VL2ImageEvent {
  std::uint32_t ID = 0;
  std::uint32_t Timestamp = 0;
  std::uint32_t DeviceID = 0;
  VL2UserID UserID{};
  EventCode Code{};
  Bytes Image;

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("ID", &VL2ImageEvent::ID),       Field("Timestamp", &VL2ImageEvent::Timestamp),
                      Field("DeviceID", &VL2ImageEvent::DeviceID), Field("UserID", &VL2ImageEvent::UserID),
                      Field("Code", &VL2ImageEvent::Code),   Field("Image", &VL2ImageEvent::Image)};
  }
  bool operator==(const VL2ImageEvent&) const = default;
};

struct VL2JobCodeEvent {
  std::uint32_t ID = 0;
  std::uint32_t Timestamp = 0;
  std::uint32_t DeviceID = 0;
  VL2UserID UserID{};
  EventCode Code{};
  std::uint32_t JobCode = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("ID", &VL2JobCodeEvent::ID),        Field("Timestamp", &VL2JobCodeEvent::Timestamp),
                      Field("DeviceID", &VL2JobCodeEvent::DeviceID), Field("UserID", &VL2JobCodeEvent::UserID),
                      Field("Code", &VL2JobCodeEvent::Code),    Field("JobCode", &VL2JobCodeEvent::JobCode)};
  }
  bool operator==(const VL2JobCodeEvent&) const = default;
};

struct VL2TNAEvent {
  std::uint32_t ID = 0;
  std::uint32_t Timestamp = 0;
  std::uint32_t DeviceID = 0;
  VL2UserID UserID{};
  EventCode Code{};
  std::uint8_t TNAKey = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("ID", &VL2TNAEvent::ID),        Field("Timestamp", &VL2TNAEvent::Timestamp),
                      Field("DeviceID", &VL2TNAEvent::DeviceID), Field("UserID", &VL2TNAEvent::UserID),
                      Field("Code", &VL2TNAEvent::Code),    Field("TNAKey", &VL2TNAEvent::TNAKey)};
  }
  bool operator==(const VL2TNAEvent&) const = default;
};

struct VL2TemperatureEvent {
  std::uint32_t ID = 0;
  std::uint32_t Timestamp = 0;
  std::uint32_t DeviceID = 0;
  VL2UserID UserID{};
  EventCode Code{};
  std::uint32_t Temperature = 0;

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("ID", &VL2TemperatureEvent::ID),
                      Field("Timestamp", &VL2TemperatureEvent::Timestamp),
                      Field("DeviceID", &VL2TemperatureEvent::DeviceID),
                      Field("UserID", &VL2TemperatureEvent::UserID),
                      Field("Code", &VL2TemperatureEvent::Code),
                      Field("Temperature", &VL2TemperatureEvent::Temperature)};
  }
  bool operator==(const VL2TemperatureEvent&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using EventRecords = util::record::List<VL2Event, VL2EventFilter, VL2EventInputInfo, VL2EventAlarmZoneInfo,
                                        VL2EventInterlockZoneInfo, VL2EventExtHeader, VL2EventExtInfo,
                                        VL2ImageEventFilter, VL2EventConfig>;

}  // namespace relvane::proto::command::event::data
