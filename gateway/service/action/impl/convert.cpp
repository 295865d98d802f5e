/*
 * Maps triggers and whole trigger-action configurations between API messages and device records,
 * leaving the action half of each entry to the shared action conversions. A device trigger is a
 * type plus a raw data area, and TriggerUnion converts between that area and the struct the type
 * selects. Writing passes a single Checked through all entries, so a failure in any slot refuses
 * the whole configuration. CheckTriggerFits repeats the width checks on the message alone, with
 * field paths in its errors, and has to be kept in step with convertToVL2Trigger.
 */
#include "gateway/service/action/impl/convert.h"

#include <string>
#include <variant>

#include "gateway/service/checked.h"
#include "gateway/service/convert/action.h"
#include "util/record/record.h"

namespace relvane::gateway::service::action::impl {

namespace {

using convert::convertToAction;
using convert::convertToVL2Action;
using util::err::Status;

// The API field path of a member field, behind the caller's prefix.
std::string Path(std::string_view where, std::string_view field) { return std::string(where) + std::string(field); }

}  // namespace

// ---------------------------------------------------------------- device to API

qnex::action::Trigger convertToTrigger(const data::VL2Trigger& r) {
  qnex::action::Trigger out;
  out.set_deviceid(r.DeviceID);
  out.set_type(static_cast<qnex::action::TriggerType>(r.Type));
  // Get picks the struct by type. When it has none for this type, the client still receives the
  // device id and the type, with no entity set.
  auto member = data::TriggerUnion::Get(r.Type, r.TriggerData);
  if (!member) return out;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // The visitor is instantiated once for each struct in the union, so the branches are
        // chosen at compile time. A struct without a branch here would compile and silently leave
        // the entity unset.
        if constexpr (std::is_same_v<M, data::VL2EventTrigger>) {
          out.mutable_event()->set_eventcode(m.Code);
        } else if constexpr (std::is_same_v<M, data::VL2InputTrigger>) {
          auto* input = out.mutable_input();
          input->set_port(m.Port);
          input->set_switchtype(static_cast<qnex::device::SwitchType>(m.SwitchType));
          input->set_duration(m.Duration);
          input->set_scheduleid(m.ScheduleID);
        } else if constexpr (std::is_same_v<M, data::VL2ScheduleTrigger>) {
          auto* schedule = out.mutable_schedule();
          schedule->set_type(static_cast<qnex::action::ScheduleTriggerType>(m.Type));
          schedule->set_scheduleid(m.ScheduleID);
        }
      },
      *member);
  return out;
}

qnex::action::TriggerActionConfig convertToActionConfig(const data::VL2TriggerActionConfig& r) {
  qnex::action::TriggerActionConfig out;
  // Every used slot, also those of type 0; a count beyond the slots is cut.
  for (const auto& item : util::record::Used(r.Items, r.NumItems)) {
    auto* entry = out.add_triggeractions();
    *entry->mutable_trigger() = convertToTrigger(item.Trigger);
    *entry->mutable_action() = convertToAction(item.Action);
  }
  return out;
}

// ---------------------------------------------------------------- API to device

data::VL2Trigger convertToVL2Trigger(Checked& in, const qnex::action::Trigger& t) {
  using T = qnex::action::Trigger;
  data::VL2Trigger out;
  out.DeviceID = t.deviceid();
  // The enum is wider than the record's type byte: 256 stored unchecked would become type 0.
  in.Set(out.Type, "trigger type", t.type());
  switch (t.type()) {
    case qnex::action::TRIGGER_EVENT:
      // The type decides which struct the device will read from the data area, so an entity of
      // another kind must not be stored. With type TRIGGER_EVENT and an input entity, the area
      // stays zero.
      if (t.entity_case() == T::kEvent) {
        data::VL2EventTrigger e;
        in.Set(e.Code, "eventCode", t.event().eventcode());
        out.TriggerData = data::TriggerUnion::AreaOf(e);
      }
      break;
    case qnex::action::TRIGGER_INPUT:
      if (t.entity_case() == T::kInput) {
        // The schedule id is set directly, while the narrower fields go through Checked, which
        // remembers a misfit until the caller finishes the record.
        data::VL2InputTrigger i{.ScheduleID = t.input().scheduleid()};
        in.Set(i.Port, "input port", t.input().port());
        in.Set(i.SwitchType, "input switchType", t.input().switchtype());
        in.Set(i.Duration, "input duration", t.input().duration());
        out.TriggerData = data::TriggerUnion::AreaOf(i);
      }
      break;
    case qnex::action::TRIGGER_SCHEDULE:
      if (t.entity_case() == T::kSchedule) {
        data::VL2ScheduleTrigger sch{.ScheduleID = t.schedule().scheduleid()};
        in.Set(sch.Type, "schedule trigger type", t.schedule().type());
        out.TriggerData = data::TriggerUnion::AreaOf(sch);
      }
      break;
    default:
      break;
  }
  return out;
}

util::err::Result<data::VL2TriggerActionConfig> convertToVL2ActionConfig(const qnex::action::TriggerActionConfig& c) {
  data::VL2TriggerActionConfig out;
  Checked in;
  const auto n = in.Count("trigger actions", c.triggeractions(), data::VL2TriggerActionConfig::kMaxItems);
  // The count marks the slots in use. Slots from n onwards keep their initial content, and reading
  // back stops at the count.
  in.Set(out.NumItems, "trigger actions", n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& entry = At(c.triggeractions(), i);
    auto& slot = out.Items[i];
    // Trigger and action share a slot index, which is what pairs them on the device; list order
    // therefore becomes slot order.
    slot.Trigger = convertToVL2Trigger(in, entry.trigger());
    slot.Action = convertToVL2Action(in, entry.action());
  }
  return std::move(in).Finish(out);
}

// ---------------------------------------------------------------- widths

Status CheckTriggerFits(const qnex::action::Trigger& t, std::string_view where) {
  using T = qnex::action::Trigger;
  // The type is checked first because it applies to every trigger, including those that carry no
  // entity.
  if (auto st = Fits<std::uint8_t>(Path(where, "type"), AsInteger(t.type())); !st) return st;
  switch (t.type()) {
    case qnex::action::TRIGGER_EVENT:
      // A mismatched entity is never written by convertToVL2Trigger, so its numbers cannot
      // overflow anything and are not a failure here.
      if (t.entity_case() != T::kEvent) return {};
      return Fits<std::uint16_t>(Path(where, "event.eventCode"), t.event().eventcode());
    case qnex::action::TRIGGER_INPUT:
      if (t.entity_case() != T::kInput) return {};
      // For an input trigger with where "trigger." and port 300, the failure names
      // trigger.input.port with 300 > 255.
      return FirstFailure(
          {Fits<std::uint8_t>(Path(where, "input.port"), t.input().port()),
           Fits<std::uint8_t>(Path(where, "input.switchType"), AsInteger(t.input().switchtype())),
           Fits<std::uint16_t>(Path(where, "input.duration"), t.input().duration())});
    default:
      // A schedule trigger's fields are as wide as the record's.
      return {};
  }
}

}  // namespace relvane::gateway::service::action::impl
