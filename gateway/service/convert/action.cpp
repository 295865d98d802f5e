/*
 * Converts actions between the device's fixed-size records and the API's messages, both ways.
 * Reading from a device has no failure path: the record's type selects the content to decode.
 * Writing has one, as API numbers are wider than many of the record's fields, so values go through
 * a shared `Checked`, which the caller has to consult because the functions return only the
 * record. CheckActionFits covers the same widths without converting and names a misfit by its API
 * path. It and ActionContent each switch over the action types and have to be kept in step: a
 * narrowed field added to one needs its check in the other.
 */
#include "gateway/service/convert/action.h"

#include <optional>
#include <string>
#include <variant>

#include "gateway/service/checked.h"

namespace relvane::gateway::service::convert {

namespace {

namespace config_data = proto::command::config::data;
using util::err::Status;

qnex::action::Signal ToSignal(const config_data::VL2Signal& s) {
  qnex::action::Signal out;
  out.set_signalid(s.SignalID);
  out.set_count(s.Count);
  out.set_onduration(s.OnDuration);
  out.set_offduration(s.OffDuration);
  out.set_delay(s.Delay);
  return out;
}

// An absent signal (the default message) gives the all-zero record.
config_data::VL2Signal ToVL2Signal(Checked& in, const qnex::action::Signal& s) {
  // The ID is assigned directly, while the four fields after it are narrower than the API's
  // numbers and go through `in`.
  config_data::VL2Signal out;
  out.SignalID = s.signalid();
  in.Set(out.Count, "signal count", s.count());
  in.Set(out.OnDuration, "signal onDuration", s.onduration());
  in.Set(out.OffDuration, "signal offDuration", s.offduration());
  in.Set(out.Delay, "signal delay", s.delay());
  return out;
}

// The signals of a buzzer or LED action into the record's three slots.
template <typename Slots, typename Signals, typename Convert>
void ToSlots(Checked& in, Slots& slots, const Signals& signals, std::string_view what, Convert convert) {
  // Count is told how many slots there are, so that `n` stays within the array. With one signal
  // only slot 0 is written, and slots 1 and 2 keep their initial values.
  const auto n = in.Count(what, signals, slots.size());
  for (std::size_t i = 0; i < n; ++i) slots[i] = convert(in, At(signals, i));
}

// The content record of an action, chosen by its whole type number from the
// entity member of the same kind; none when the type has no content or the
// member of its kind is absent.
std::optional<config_data::ActionMember> ActionContent(Checked& in, const qnex::action::Action& a) {
  using A = qnex::action::Action;
  // The API's number is used uncut: 257 reduced to its low byte would be 1 and could pick the
  // content of another type.
  switch (a.type()) {
    case qnex::action::ACTION_RELAY: {
      // Reading an absent member would give protobuf's default message and so an all-zero relay
      // record; leaving the switch gives no content instead. The other kinds are guarded the same
      // way.
      if (a.entity_case() != A::kRelay) break;
      config_data::VL2RelayAction r{.Signal = ToVL2Signal(in, a.relay().signal())};
      in.Set(r.RelayIndex, "relayIndex", a.relay().relayindex());
      return r;
    }
    case qnex::action::ACTION_TTL: {
      if (a.entity_case() != A::kOutputPort) break;
      config_data::VL2OutputPortAction o{.Signal = ToVL2Signal(in, a.outputport().signal())};
      in.Set(o.PortIndex, "portIndex", a.outputport().portindex());
      return o;
    }
    case qnex::action::ACTION_SOUND: {
      if (a.entity_case() != A::kSound) break;
      config_data::VL2SoundAction o;
      in.Set(o.Count, "sound count", a.sound().count());
      in.Set(o.SoundIndex, "soundIndex", a.sound().soundindex());
      in.Set(o.Delay, "sound delay", a.sound().delay());
      return o;
    }
    case qnex::action::ACTION_DISPLAY: {
      if (a.entity_case() != A::kDisplay) break;
      config_data::VL2DisplayAction o{.DisplayID = a.display().displayid(), .ResourceID = a.display().resourceid()};
      in.Set(o.Duration, "display duration", a.display().duration());
      return o;
    }
    case qnex::action::ACTION_BUZZER: {
      if (a.entity_case() != A::kBuzzer) break;
      config_data::VL2BuzzerAction b;
      in.Set(b.Count, "buzzer count", a.buzzer().count());
      ToSlots(in, b.Signal, a.buzzer().signals(), "buzzer signals", convertToVL2BuzzerSignal);
      return b;
    }
    case qnex::action::ACTION_LED: {
      if (a.entity_case() != A::kLED) break;
      config_data::VL2LEDAction l;
      in.Set(l.Count, "LED count", a.led().count());
      ToSlots(in, l.Signal, a.led().signals(), "LED signals", convertToVL2LEDSignal);
      return l;
    }
    case qnex::action::ACTION_LIFT: {
      if (a.entity_case() != A::kLift) break;
      config_data::VL2LiftAction l{.LiftID = a.lift().liftid()};
      in.Set(l.Type, "lift action type", a.lift().type());
      return l;
    }
    default:
      // Types without content, and numbers this switch does not know, end here with none.
      break;
  }
  return std::nullopt;
}

// The API field path of a member field, behind the caller's prefix.
std::string Path(std::string_view where, std::string_view field) { return std::string(where) + std::string(field); }

// All four results are worked out before FirstFailure picks the first bad one in this order. With
// `where` as "relay.signal.", a count of 70000 is reported at relay.signal.count.
Status SignalFits(const qnex::action::Signal& s, std::string_view where) {
  return FirstFailure({Fits<std::uint16_t>(Path(where, "count"), s.count()),
                       Fits<std::uint16_t>(Path(where, "onDuration"), s.onduration()),
                       Fits<std::uint16_t>(Path(where, "offDuration"), s.offduration()),
                       Fits<std::uint16_t>(Path(where, "delay"), s.delay())});
}

// Every signal is checked; more than the record's three are refused by the
// conversion.
template <typename Signals, typename Check>
Status SignalsFit(const Signals& signals, std::string_view where, Check check) {
  for (int i = 0; i < signals.size(); ++i) {
    // The path grows with each level: `where` "buzzer." and index 1 give "buzzer.signals[1].", to
    // which the check adds the field, as in buzzer.signals[1].tone. The loop stops at the first
    // signal that does not fit.
    if (auto st = check(signals.Get(i), Path(where, "signals[" + std::to_string(i) + "].")); !st) return st;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- device to API

qnex::action::LEDSignal convertToLEDSignal(const config_data::VL2LEDSignal& r) {
  qnex::action::LEDSignal out;
  out.set_color(static_cast<qnex::device::LEDColor>(r.Color));
  out.set_duration(r.Duration);
  out.set_delay(r.Delay);
  return out;
}

qnex::action::BuzzerSignal convertToBuzzerSignal(const config_data::VL2BuzzerSignal& r) {
  qnex::action::BuzzerSignal out;
  out.set_tone(static_cast<qnex::device::BuzzerTone>(r.Tone));
  // Only 1 counts as true; convertToVL2BuzzerSignal writes 1 or 0.
  out.set_fadeout(r.Fadeout == 1);
  out.set_duration(r.Duration);
  out.set_delay(r.Delay);
  return out;
}

qnex::action::Action convertToAction(const config_data::VL2Action& r) {
  qnex::action::Action out;
  out.set_deviceid(r.DeviceID);
  out.set_type(static_cast<qnex::action::ActionType>(r.Type));
  out.set_stopflag(static_cast<qnex::action::StopFlag>(r.StopFlag));
  out.set_delay(r.Delay);
  // Types without content give no member; their bytes are not looked at.
  auto member = config_data::ActionUnion::Get(r.Type, r.ActionData);
  // Device ID, type, stop flag and delay are already set, so an action without content is still a
  // full answer.
  if (!member) return out;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // The branch is chosen at compile time for each alternative of the variant. There is no
        // final else: an alternative added without a branch compiles and comes back with no member
        // set.
        if constexpr (std::is_same_v<M, config_data::VL2RelayAction>) {
          auto* relay = out.mutable_relay();
          relay->set_relayindex(m.RelayIndex);
          *relay->mutable_signal() = ToSignal(m.Signal);
        } else if constexpr (std::is_same_v<M, config_data::VL2OutputPortAction>) {
          auto* port = out.mutable_outputport();
          port->set_portindex(m.PortIndex);
          *port->mutable_signal() = ToSignal(m.Signal);
        } else if constexpr (std::is_same_v<M, config_data::VL2SoundAction>) {
          auto* sound = out.mutable_sound();
          sound->set_count(m.Count);
          sound->set_soundindex(m.SoundIndex);
          sound->set_delay(m.Delay);
        } else if constexpr (std::is_same_v<M, config_data::VL2DisplayAction>) {
          auto* display = out.mutable_display();
          display->set_duration(m.Duration);
          display->set_displayid(m.DisplayID);
          display->set_resourceid(m.ResourceID);
        } else if constexpr (std::is_same_v<M, config_data::VL2BuzzerAction>) {
          // Count repeats the sequence; every slot comes back, empty ones as
          // all-zero signals.
          auto* buzzer = out.mutable_buzzer();
          buzzer->set_count(m.Count);
          // An action written with one signal therefore reads back with three, two of them empty.
          for (const auto& s : m.Signal) *buzzer->add_signals() = convertToBuzzerSignal(s);
        } else if constexpr (std::is_same_v<M, config_data::VL2LEDAction>) {
          auto* led = out.mutable_led();
          led->set_count(m.Count);
          for (const auto& s : m.Signal) *led->add_signals() = convertToLEDSignal(s);
        } else if constexpr (std::is_same_v<M, config_data::VL2LiftAction>) {
          auto* lift = out.mutable_lift();
          lift->set_liftid(m.LiftID);
          lift->set_type(static_cast<qnex::action::LiftActionType>(m.Type));
        }
      },
      *member);
  return out;
}

// ---------------------------------------------------------------- API to device

config_data::VL2LEDSignal convertToVL2LEDSignal(Checked& in, const qnex::action::LEDSignal& s) {
  config_data::VL2LEDSignal out;
  in.Set(out.Color, "LED color", s.color());
  in.Set(out.Duration, "LED duration", s.duration());
  in.Set(out.Delay, "LED delay", s.delay());
  return out;
}

config_data::VL2BuzzerSignal convertToVL2BuzzerSignal(Checked& in, const qnex::action::BuzzerSignal& s) {
  config_data::VL2BuzzerSignal out;
  in.Set(out.Tone, "buzzer tone", s.tone());
  // A bool always fits, so this is the one field here set without `in`.
  out.Fadeout = s.fadeout() ? 1 : 0;
  in.Set(out.Duration, "buzzer duration", s.duration());
  in.Set(out.Delay, "buzzer delay", s.delay());
  return out;
}

config_data::VL2Action convertToVL2Action(Checked& in, const qnex::action::Action& a) {
  config_data::VL2Action out;
  out.DeviceID = a.deviceid();
  // Only the stored type is narrowed to a byte; ActionContent below looks at the API's number
  // again, not at this field.
  in.Set(out.Type, "action type", a.type());
  in.Set(out.StopFlag, "stopFlag", a.stopflag());
  in.Set(out.Delay, "action delay", a.delay());
  // The content goes to the start of the area, the rest stays zero.
  if (auto content = ActionContent(in, a))
    std::visit([&](const auto& m) { out.ActionData = config_data::ActionUnion::AreaOf(m); }, *content);
  return out;
}

// ---------------------------------------------------------------- widths

Status CheckActionFits(const qnex::action::Action& a, std::string_view where) {
  using A = qnex::action::Action;
  // These come first because they hold for every type, and because a type of 257 matches no case
  // below: without this check the switch would end in its default and report that it fits.
  if (auto st = FirstFailure({Fits<std::uint8_t>(Path(where, "type"), AsInteger(a.type())),
                              Fits<std::uint8_t>(Path(where, "stopFlag"), AsInteger(a.stopflag())),
                              Fits<std::uint16_t>(Path(where, "delay"), a.delay())});
      !st)
    return st;
  // Only the member the type selects is written.
  switch (a.type()) {
    case qnex::action::ACTION_RELAY:
      // An absent member is no misfit, as ActionContent then writes no content either.
      if (a.entity_case() != A::kRelay) return {};
      return FirstFailure({Fits<std::uint8_t>(Path(where, "relay.relayIndex"), a.relay().relayindex()),
                           SignalFits(a.relay().signal(), Path(where, "relay.signal."))});
    case qnex::action::ACTION_TTL:
      if (a.entity_case() != A::kOutputPort) return {};
      return FirstFailure({Fits<std::uint8_t>(Path(where, "outputPort.portIndex"), a.outputport().portindex()),
                           SignalFits(a.outputport().signal(), Path(where, "outputPort.signal."))});
    case qnex::action::ACTION_SOUND:
      if (a.entity_case() != A::kSound) return {};
      // The count has one byte here, while buzzer and LED counts have two: 300 is refused for a
      // sound and accepted for those.
      return FirstFailure({Fits<std::uint8_t>(Path(where, "sound.count"), a.sound().count()),
                           Fits<std::uint16_t>(Path(where, "sound.soundIndex"), a.sound().soundindex()),
                           Fits<std::uint16_t>(Path(where, "sound.delay"), a.sound().delay())});
    case qnex::action::ACTION_DISPLAY:
      if (a.entity_case() != A::kDisplay) return {};
      // The display and resource IDs are not listed, since the conversion copies them without
      // narrowing; a duration of 255 is the longest that passes.
      return Fits<std::uint8_t>(Path(where, "display.duration"), a.display().duration());
    case qnex::action::ACTION_BUZZER:
      if (a.entity_case() != A::kBuzzer) return {};
      // Checked ahead of the signals, so with both wrong the count is the one reported.
      if (auto st = Fits<std::uint16_t>(Path(where, "buzzer.count"), a.buzzer().count()); !st) return st;
      return SignalsFit(a.buzzer().signals(), Path(where, "buzzer."),
                        [](const qnex::action::BuzzerSignal& s, const std::string& at) {
                          // Fade-out is missing from the list because it is a bool, written as 1
                          // or 0.
                          return FirstFailure({Fits<std::uint8_t>(at + "tone", AsInteger(s.tone())),
                                               Fits<std::uint16_t>(at + "duration", s.duration()),
                                               Fits<std::uint16_t>(at + "delay", s.delay())});
                        });
    case qnex::action::ACTION_LED:
      if (a.entity_case() != A::kLED) return {};
      if (auto st = Fits<std::uint16_t>(Path(where, "LED.count"), a.led().count()); !st) return st;
      return SignalsFit(a.led().signals(), Path(where, "LED."),
                        [](const qnex::action::LEDSignal& s, const std::string& at) {
                          return FirstFailure({Fits<std::uint8_t>(at + "color", AsInteger(s.color())),
                                               Fits<std::uint16_t>(at + "duration", s.duration()),
                                               Fits<std::uint16_t>(at + "delay", s.delay())});
                        });
    case qnex::action::ACTION_LIFT:
      if (a.entity_case() != A::kLift) return {};
      // The lift ID is copied whole by the conversion, so the type is the one value that can be
      // too wide.
      return Fits<std::uint8_t>(Path(where, "lift.type"), AsInteger(a.lift().type()));
    default:
      // A member sent along with such a type is ignored, since the conversion does not write it;
      // the three checks at the top are all that apply.
      return {};
  }
}

}  // namespace relvane::gateway::service::convert
