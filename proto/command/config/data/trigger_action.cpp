#include "proto/command/config/data/trigger_action.h"

#include <algorithm>

#include "proto/command/config/data/codec.h"
#include "util/log/log.h"

namespace relvane::proto::command::config::data {

using codec::ReadRecord;
using codec::WriteAll;
using util::err::Status;

void VL2EventTrigger::Encode(ByteWriter& w) const { WriteAll(w, Code, Reserved); }
Status VL2EventTrigger::Decode(ByteReader& r) { return ReadRecord(r, kSize, Code, Reserved); }

void VL2InputTrigger::Encode(ByteWriter& w) const { WriteAll(w, Port, SwitchType, Duration, ScheduleID); }
Status VL2InputTrigger::Decode(ByteReader& r) { return ReadRecord(r, kSize, Port, SwitchType, Duration, ScheduleID); }

void VL2ScheduleTrigger::Encode(ByteWriter& w) const { WriteAll(w, Type, ScheduleID); }
Status VL2ScheduleTrigger::Decode(ByteReader& r) { return ReadRecord(r, kSize, Type, ScheduleID); }

void VL2Signal::Encode(ByteWriter& w) const { WriteAll(w, SignalID, Count, OnDuration, OffDuration, Delay); }
Status VL2Signal::Decode(ByteReader& r) {
  return ReadRecord(r, kSize, SignalID, Count, OnDuration, OffDuration, Delay);
}

void VL2BuzzerSignal::Encode(ByteWriter& w) const { WriteAll(w, Tone, Fadeout, Duration, Delay); }
Status VL2BuzzerSignal::Decode(ByteReader& r) { return ReadRecord(r, kSize, Tone, Fadeout, Duration, Delay); }

void VL2LEDSignal::Encode(ByteWriter& w) const { WriteAll(w, Color, Reserved, Duration, Delay); }
Status VL2LEDSignal::Decode(ByteReader& r) { return ReadRecord(r, kSize, Color, Reserved, Duration, Delay); }

void VL2RelayAction::Encode(ByteWriter& w) const { WriteAll(w, RelayIndex, Reserved, Signal); }
Status VL2RelayAction::Decode(ByteReader& r) { return ReadRecord(r, kSize, RelayIndex, Reserved, Signal); }

void VL2OutputPortAction::Encode(ByteWriter& w) const { WriteAll(w, PortIndex, Reserved, Signal); }
Status VL2OutputPortAction::Decode(ByteReader& r) { return ReadRecord(r, kSize, PortIndex, Reserved, Signal); }

void VL2SoundAction::Encode(ByteWriter& w) const { WriteAll(w, Count, SoundIndex, Delay, Reserved); }
Status VL2SoundAction::Decode(ByteReader& r) { return ReadRecord(r, kSize, Count, SoundIndex, Delay, Reserved); }

void VL2DisplayAction::Encode(ByteWriter& w) const { WriteAll(w, Duration, Reserved, DisplayID, ResourceID); }
Status VL2DisplayAction::Decode(ByteReader& r) {
  return ReadRecord(r, kSize, Duration, Reserved, DisplayID, ResourceID);
}

void VL2BuzzerAction::Encode(ByteWriter& w) const { WriteAll(w, Count, Reserved, Signal); }
Status VL2BuzzerAction::Decode(ByteReader& r) { return ReadRecord(r, kSize, Count, Reserved, Signal); }

void VL2LEDAction::Encode(ByteWriter& w) const { WriteAll(w, Count, Reserved, Signal); }
Status VL2LEDAction::Decode(ByteReader& r) { return ReadRecord(r, kSize, Count, Reserved, Signal); }

void VL2LiftAction::Encode(ByteWriter& w) const { WriteAll(w, LiftID, Type); }
Status VL2LiftAction::Decode(ByteReader& r) { return ReadRecord(r, kSize, LiftID, Type); }

namespace {

// Every member fits in its area, so decoding from the area cannot fail.
template <typename Member, typename Variant, std::size_t N>
Variant DecodeMember(const std::array<std::uint8_t, N>& area) {
  static_assert(Member::kSize <= N);
  ByteReader r(area);
  Member m;
  (void)m.Decode(r);
  return Variant(std::in_place_type<Member>, m);
}

}  // namespace

std::optional<TriggerMember> VL2Trigger::GetTrigger() const {
  switch (Type) {
    case TRIGGER_EVENT: return DecodeMember<VL2EventTrigger, TriggerMember>(TriggerData);
    case TRIGGER_INPUT: return DecodeMember<VL2InputTrigger, TriggerMember>(TriggerData);
    case TRIGGER_SCHEDULE: return DecodeMember<VL2ScheduleTrigger, TriggerMember>(TriggerData);
    default:
      util::log::WithField("type", static_cast<unsigned>(Type)).Error("Unsupported trigger type");
      return std::nullopt;
  }
}

std::optional<ActionMember> VL2Action::GetAction() const {
  switch (Type) {
    case ACTION_RELAY: return DecodeMember<VL2RelayAction, ActionMember>(ActionData);
    case ACTION_TTL: return DecodeMember<VL2OutputPortAction, ActionMember>(ActionData);
    case ACTION_SOUND: return DecodeMember<VL2SoundAction, ActionMember>(ActionData);
    case ACTION_DISPLAY: return DecodeMember<VL2DisplayAction, ActionMember>(ActionData);
    case ACTION_BUZZER: return DecodeMember<VL2BuzzerAction, ActionMember>(ActionData);
    case ACTION_LED: return DecodeMember<VL2LEDAction, ActionMember>(ActionData);
    case ACTION_LIFT: return DecodeMember<VL2LiftAction, ActionMember>(ActionData);
    default:
      util::log::WithField("type", static_cast<unsigned>(Type)).Error("Unsupported action type");
      return std::nullopt;
  }
}

void VL2Trigger::Encode(ByteWriter& w) const { WriteAll(w, DeviceID, Type, Reserved, TriggerData); }
Status VL2Trigger::Decode(ByteReader& r) { return ReadRecord(r, kSize, DeviceID, Type, Reserved, TriggerData); }

void VL2Action::Encode(ByteWriter& w) const { WriteAll(w, DeviceID, Type, StopFlag, Delay, ActionData); }
Status VL2Action::Decode(ByteReader& r) { return ReadRecord(r, kSize, DeviceID, Type, StopFlag, Delay, ActionData); }

void VL2TriggerAction::Encode(ByteWriter& w) const { WriteAll(w, Trigger, Action); }
Status VL2TriggerAction::Decode(ByteReader& r) { return ReadRecord(r, kSize, Trigger, Action); }

void VL2TriggerActionConfig::Encode(ByteWriter& w) const { WriteAll(w, NumItems, Reserved1, Items, Reserved2); }
Status VL2TriggerActionConfig::Decode(ByteReader& r) {
  return ReadRecord(r, kSize, NumItems, Reserved1, Items, Reserved2);
}

}  // namespace relvane::proto::command::config::data
