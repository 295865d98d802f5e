/*
 * Models trigger-action pairs as fixed-size records whose Fields lists describe them to the
 * generic code in util/record. A pair joins a VL2Trigger with a VL2Action, and the configuration
 * record holds 128 such pairs. SetTrigger and SetAction store a member by writing the type code
 * and the byte area together, and the getters read it back as a variant. Nothing else ties the
 * code to the area, so assigning Type alone changes how the same bytes are read. Every kSize is
 * the sum of the listed field sizes, which can be less than sizeof.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "util/record/record.h"

// Trigger and action records: a type code and a fixed byte area whose meaning
// the type code selects. GetTrigger and GetAction decode the area into the
// member record that the code names.
namespace relvane::proto::command::config::data {

// Numbers shared with the RPC interface's enumerations.
enum TriggerType : std::uint8_t {
  // TriggerUnion has no case for this code, so GetTrigger on a default-constructed VL2Trigger
  // returns nothing and logs an error. Test Type first where an unset trigger is normal.
  TRIGGER_NONE = 0,
  TRIGGER_EVENT = 1,
  TRIGGER_INPUT = 2,
  TRIGGER_SCHEDULE = 3,
};

// Seven of these codes have a member in ActionUnion: relay, TTL, sound, display, buzzer, LED and
// lift. For the others, such as ACTION_LOCK_DEVICE, GetAction returns nothing and logs an error,
// so an empty result does not by itself mean an unknown code.
enum ActionType : std::uint8_t {
  ACTION_NONE = 0,
  ACTION_LOCK_DEVICE = 1,
  ACTION_UNLOCK_DEVICE = 2,
  ACTION_REBOOT_DEVICE = 3,
  ACTION_RELEASE_ALARM = 4,
  ACTION_GENERAL_INPUT = 5,
  ACTION_RELAY = 6,
  ACTION_TTL = 7,
  ACTION_SOUND = 8,
  ACTION_DISPLAY = 9,
  ACTION_BUZZER = 10,
  ACTION_LED = 11,
  ACTION_FIRE_ALARM_INPUT = 12,
  ACTION_AUTH_SUCCESS = 13,
  ACTION_AUTH_FAIL = 14,
  ACTION_LIFT = 15,
};

// VL2Action has a member of the same name, which hides this type inside that struct; there the
// type must be written as enum StopFlag.
enum StopFlag : std::uint8_t {
  STOP_NONE = 0,
  STOP_ON_DOOR_CLOSED = 1,
  STOP_BY_CMD_RUN_ACTION = 2,
};

// The 32-bit base is part of the layout, because VL2ScheduleTrigger stores the enum itself: 4
// bytes here and 4 for ScheduleID make its 8.
enum ScheduleTriggerType : std::uint32_t {
  SCHEDULE_TRIGGER_ON_START = 0,
  SCHEDULE_TRIGGER_ON_END = 1,
};

// One byte wide because VL2LiftAction stores the enum itself; a wider base would break its 5-byte
// size. The fixed base can also hold values outside the three names, so a switch over decoded data
// needs a path for them.
enum LiftActionType : std::uint8_t {
  LIFT_ACTION_ACTIVATE_FLOORS = 0,
  LIFT_ACTION_DEACTIVATE_FLOORS = 1,
  LIFT_ACTION_RELEASE_FLOORS = 2,
};

// ---- trigger members ----

struct VL2EventTrigger {
  static constexpr std::size_t kSize = 4;
  std::uint16_t Code = 0;
  std::array<std::uint8_t, 2> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Code", &VL2EventTrigger::Code), ReservedField("Reserved", &VL2EventTrigger::Reserved)};
  }
  // Reserved bytes count in the comparison, here and in the other records that have them, so two
  // records that differ only there are unequal.
  bool operator==(const VL2EventTrigger&) const = default;
};

// Fills the trigger area exactly: 1 + 1 + 2 + 4 = 8 bytes. Another field would need a larger area,
// which would also move the action inside VL2TriggerAction.
struct VL2InputTrigger {
  static constexpr std::size_t kSize = 8;
  std::uint8_t Port = 0;
  std::uint8_t SwitchType = 0;
  std::uint16_t Duration = 0;
  std::uint32_t ScheduleID = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Port", &VL2InputTrigger::Port), Field("SwitchType", &VL2InputTrigger::SwitchType),
                      Field("Duration", &VL2InputTrigger::Duration), Field("ScheduleID", &VL2InputTrigger::ScheduleID)};
  }
  bool operator==(const VL2InputTrigger&) const = default;
};

struct VL2ScheduleTrigger {
  static constexpr std::size_t kSize = 8;
  // Separate from VL2Trigger::Type, which holds TRIGGER_SCHEDULE while this record sits in the
  // area.
  ScheduleTriggerType Type = SCHEDULE_TRIGGER_ON_START;
  std::uint32_t ScheduleID = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Type", &VL2ScheduleTrigger::Type), Field("ScheduleID", &VL2ScheduleTrigger::ScheduleID)};
  }
  bool operator==(const VL2ScheduleTrigger&) const = default;
};

// The members of a trigger's 8-byte area, by type code.
using TriggerUnion = util::record::Union<8, util::record::Case<TRIGGER_EVENT, VL2EventTrigger>,
                                         util::record::Case<TRIGGER_INPUT, VL2InputTrigger>,
                                         util::record::Case<TRIGGER_SCHEDULE, VL2ScheduleTrigger>>;
using TriggerMember = TriggerUnion::Variant;

// ---- signals used inside action members ----

struct VL2Signal {
  // The relay and output port actions both embed this record, so a size change reaches both: 4 + 4
  // * 2 = 12 bytes, and the 4 bytes ahead of it in each action give 16.
  static constexpr std::size_t kSize = 12;
  std::uint32_t SignalID = 0;
  std::uint16_t Count = 0;
  std::uint16_t OnDuration = 0;
  std::uint16_t OffDuration = 0;
  std::uint16_t Delay = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("SignalID", &VL2Signal::SignalID), Field("Count", &VL2Signal::Count),
                      Field("OnDuration", &VL2Signal::OnDuration), Field("OffDuration", &VL2Signal::OffDuration),
                      Field("Delay", &VL2Signal::Delay)};
  }
  bool operator==(const VL2Signal&) const = default;
};

// Embedded three times in VL2BuzzerAction and three times in each buzzer entry of the status
// record, so one extra byte here would add 3 to each of them.
struct VL2BuzzerSignal {
  static constexpr std::size_t kSize = 6;
  std::uint8_t Tone = 0;  // BuzzerTone
  std::uint8_t Fadeout = 0;
  std::uint16_t Duration = 0;
  std::uint16_t Delay = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Tone", &VL2BuzzerSignal::Tone), Field("Fadeout", &VL2BuzzerSignal::Fadeout),
                      Field("Duration", &VL2BuzzerSignal::Duration), Field("Delay", &VL2BuzzerSignal::Delay)};
  }
  bool operator==(const VL2BuzzerSignal&) const = default;
};

// Equal in size to the buzzer signal, but the second byte is reserved here where the buzzer has
// Fadeout, so the bytes of one must not be read as the other.
struct VL2LEDSignal {
  static constexpr std::size_t kSize = 6;
  std::uint8_t Color = 0;  // LEDColor
  std::uint8_t Reserved = 0;
  std::uint16_t Duration = 0;
  std::uint16_t Delay = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Color", &VL2LEDSignal::Color), ReservedField("Reserved", &VL2LEDSignal::Reserved),
                      Field("Duration", &VL2LEDSignal::Duration), Field("Delay", &VL2LEDSignal::Delay)};
  }
  bool operator==(const VL2LEDSignal&) const = default;
};

// ---- action members ----

struct VL2RelayAction {
  static constexpr std::size_t kSize = 16;
  std::uint8_t RelayIndex = 0;
  // Brings Signal to offset 4.
  std::array<std::uint8_t, 3> Reserved{};
  VL2Signal Signal;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("RelayIndex", &VL2RelayAction::RelayIndex),
                      ReservedField("Reserved", &VL2RelayAction::Reserved), Field("Signal", &VL2RelayAction::Signal)};
  }
  bool operator==(const VL2RelayAction&) const = default;
};

// Has the same 16-byte layout as VL2RelayAction but must stay a type of its own: SetAction is
// given just the member, so the C++ type is what tells ACTION_TTL from ACTION_RELAY.
struct VL2OutputPortAction {
  static constexpr std::size_t kSize = 16;
  std::uint8_t PortIndex = 0;
  std::array<std::uint8_t, 3> Reserved{};
  VL2Signal Signal;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("PortIndex", &VL2OutputPortAction::PortIndex),
                      ReservedField("Reserved", &VL2OutputPortAction::Reserved),
                      Field("Signal", &VL2OutputPortAction::Signal)};
  }
  bool operator==(const VL2OutputPortAction&) const = default;
};

// Packed: SoundIndex follows Count directly, with no alignment gap.
struct VL2SoundAction {
  // The struct in memory is larger, since SoundIndex is normally aligned to 2 there, so neither
  // memcpy nor sizeof fits the record form. In that form Count is at offset 0, SoundIndex at 1,
  // Delay at 3 and the reserved bytes at 5 to 19.
  static constexpr std::size_t kSize = 20;
  std::uint8_t Count = 0;
  std::uint16_t SoundIndex = 0;
  std::uint16_t Delay = 0;
  std::array<std::uint8_t, 15> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Count", &VL2SoundAction::Count), Field("SoundIndex", &VL2SoundAction::SoundIndex),
                      Field("Delay", &VL2SoundAction::Delay), ReservedField("Reserved", &VL2SoundAction::Reserved)};
  }
  bool operator==(const VL2SoundAction&) const = default;
};

// Uses half of the action area: 1 + 3 + 4 + 4 = 12 bytes, with DisplayID at offset 4.
struct VL2DisplayAction {
  static constexpr std::size_t kSize = 12;
  std::uint8_t Duration = 0;
  std::array<std::uint8_t, 3> Reserved{};
  std::uint32_t DisplayID = 0;
  std::uint32_t ResourceID = 0;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{
        Field("Duration", &VL2DisplayAction::Duration), ReservedField("Reserved", &VL2DisplayAction::Reserved),
        Field("DisplayID", &VL2DisplayAction::DisplayID), Field("ResourceID", &VL2DisplayAction::ResourceID)};
  }
  bool operator==(const VL2DisplayAction&) const = default;
};

// Equal in size to a buzzer entry of the status record but not in layout: Count is at offset 0
// here and at 2 there. Together with the LED action this is the largest action member, 2 + 2 + 3 *
// 6 = 22 of the 24 bytes.
struct VL2BuzzerAction {
  static constexpr std::size_t kSize = 22;
  std::uint16_t Count = 0;
  std::array<std::uint8_t, 2> Reserved{};
  std::array<VL2BuzzerSignal, 3> Signal{};
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Count", &VL2BuzzerAction::Count), ReservedField("Reserved", &VL2BuzzerAction::Reserved),
                      Field("Signal", &VL2BuzzerAction::Signal)};
  }
  bool operator==(const VL2BuzzerAction&) const = default;
};

struct VL2LEDAction {
  static constexpr std::size_t kSize = 22;
  std::uint16_t Count = 0;
  std::array<std::uint8_t, 2> Reserved{};
  // Three slots are present whatever Count holds.
  std::array<VL2LEDSignal, 3> Signal{};
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Count", &VL2LEDAction::Count), ReservedField("Reserved", &VL2LEDAction::Reserved),
                      Field("Signal", &VL2LEDAction::Signal)};
  }
  bool operator==(const VL2LEDAction&) const = default;
};

// Ends on a single byte, 4 + 1 = 5, while the struct in memory is normally padded to 8; take
// lengths from kSize.
struct VL2LiftAction {
  static constexpr std::size_t kSize = 5;
  std::uint32_t LiftID = 0;
  LiftActionType Type = LIFT_ACTION_ACTIVATE_FLOORS;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("LiftID", &VL2LiftAction::LiftID), Field("Type", &VL2LiftAction::Type)};
  }
  bool operator==(const VL2LiftAction&) const = default;
};

// The members of an action's 24-byte area, by type code.
using ActionUnion = util::record::Union<
    24, util::record::Case<ACTION_RELAY, VL2RelayAction>, util::record::Case<ACTION_TTL, VL2OutputPortAction>,
    util::record::Case<ACTION_SOUND, VL2SoundAction>, util::record::Case<ACTION_DISPLAY, VL2DisplayAction>,
    util::record::Case<ACTION_BUZZER, VL2BuzzerAction>, util::record::Case<ACTION_LED, VL2LEDAction>,
    util::record::Case<ACTION_LIFT, VL2LiftAction>>;
using ActionMember = ActionUnion::Variant;

// ---- the two union records ----

struct VL2Trigger {
  static constexpr std::size_t kSize = 16;
  std::uint32_t DeviceID = 0;
  std::uint8_t Type = TRIGGER_NONE;  // TriggerType
  std::array<std::uint8_t, 3> Reserved{};
  // Starts at offset 8 and stays raw until GetTrigger is called, so a record with an unknown Type
  // can still be held and compared.
  TriggerUnion::Area TriggerData{};

  // The member that Type names, or nothing (logged) for any other code.
  std::optional<TriggerMember> GetTrigger() const;
  // Type and TriggerData for the member.
  template <typename M>
  void SetTrigger(const M& member) {
    // Writes the code and the bytes in one call to keep them in step; DeviceID and Reserved are
    // not touched. A VL2InputTrigger, for example, gives Type 2.
    TriggerUnion::Set(member, Type, TriggerData);
  }

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("DeviceID", &VL2Trigger::DeviceID), Field("Type", &VL2Trigger::Type),
                      ReservedField("Reserved", &VL2Trigger::Reserved), Field("TriggerData", &VL2Trigger::TriggerData)};
  }
  bool operator==(const VL2Trigger&) const = default;
};

struct VL2Action {
  static constexpr std::size_t kSize = 32;
  std::uint32_t DeviceID = 0;
  std::uint8_t Type = ACTION_NONE;  // ActionType
  std::uint8_t StopFlag = STOP_NONE;
  std::uint16_t Delay = 0;
  ActionUnion::Area ActionData{};

  // The member that Type names, or nothing (logged) for any other code.
  std::optional<ActionMember> GetAction() const;
  // Type and ActionData for the member.
  template <typename M>
  void SetAction(const M& member) {
    // DeviceID, StopFlag and Delay keep their earlier values, so a record reused for another
    // action carries them over. A VL2LiftAction gives Type 15 and needs 5 of the 24 bytes.
    ActionUnion::Set(member, Type, ActionData);
  }

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("DeviceID", &VL2Action::DeviceID), Field("Type", &VL2Action::Type),
                      Field("StopFlag", &VL2Action::StopFlag), Field("Delay", &VL2Action::Delay),
                      Field("ActionData", &VL2Action::ActionData)};
  }
  bool operator==(const VL2Action&) const = default;
};

// The trigger takes bytes 0 to 15 and the action 16 to 47. Each has its own DeviceID, so the two
// can name different devices.
struct VL2TriggerAction {
  static constexpr std::size_t kSize = 48;
  VL2Trigger Trigger;
  VL2Action Action;
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Trigger", &VL2TriggerAction::Trigger), Field("Action", &VL2TriggerAction::Action)};
  }
  bool operator==(const VL2TriggerAction&) const = default;
};

// The trigger-action configuration record (mask 0x200).
struct VL2TriggerActionConfig {
  // Adds up as 4 + 128 * 48 + 32. Item i starts at 4 + 48 * i, so the last one, 127, starts at
  // 6100.
  static constexpr std::size_t kSize = 6180;
  static constexpr std::size_t kMaxItems = 128;
  // The byte can hold up to 255 but Items has 128 slots, so a loop bounded by this value must also
  // stop at kMaxItems.
  std::uint8_t NumItems = 0;
  std::array<std::uint8_t, 3> Reserved1{};
  std::array<VL2TriggerAction, kMaxItems> Items{};
  std::array<std::uint8_t, 32> Reserved2{};
  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("NumItems", &VL2TriggerActionConfig::NumItems),
                      ReservedField("Reserved1", &VL2TriggerActionConfig::Reserved1),
                      Field("Items", &VL2TriggerActionConfig::Items),
                      ReservedField("Reserved2", &VL2TriggerActionConfig::Reserved2)};
  }
  // Compares all 128 items, so leftovers beyond NumItems make two configurations unequal.
  bool operator==(const VL2TriggerActionConfig&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using TriggerActionRecords =
    util::record::List<VL2EventTrigger, VL2InputTrigger, VL2ScheduleTrigger, VL2Signal, VL2BuzzerSignal, VL2LEDSignal,
                       VL2RelayAction, VL2OutputPortAction, VL2SoundAction, VL2DisplayAction, VL2BuzzerAction,
                       VL2LEDAction, VL2LiftAction, VL2Trigger, VL2Action, VL2TriggerAction, VL2TriggerActionConfig>;

}  // namespace relvane::proto::command::config::data
