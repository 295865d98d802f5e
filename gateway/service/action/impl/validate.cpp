/*
 * Decides whether a trigger-action configuration may be converted and sent, working on the API
 * message alone. The list size is checked first, then each entry passes through structure, signal
 * limits and field widths, and the first failure ends the check. The order matters because the
 * later steps rely on the earlier ones: widths are judged only for entries whose type and entity
 * already agree.
 */
#include "gateway/service/action/impl/validate.h"

#include <fmt/format.h>

#include "gateway/service/action/impl/convert.h"
#include "gateway/service/convert/action.h"

namespace relvane::gateway::service::action::impl {

namespace {

using util::err::Errorf;
using util::err::Status;
using A = qnex::action::Action;
using T = qnex::action::Trigger;

// The entity member a trigger type needs, or none for a type without content.
const char* NeededMember(qnex::action::TriggerType type, T::EntityCase* want) {
  // The enum argument selects between the two overloads. On a null return `want` is left
  // untouched, so callers must test the returned name before they compare the entity case.
  switch (type) {
    case qnex::action::TRIGGER_EVENT: *want = T::kEvent; return "event";
    case qnex::action::TRIGGER_INPUT: *want = T::kInput; return "input";
    case qnex::action::TRIGGER_SCHEDULE: *want = T::kSchedule; return "schedule";
    default: return nullptr;
  }
}

const char* NeededMember(qnex::action::ActionType type, A::EntityCase* want) {
  switch (type) {
    case qnex::action::ACTION_RELAY: *want = A::kRelay; return "relay";
    case qnex::action::ACTION_TTL: *want = A::kOutputPort; return "outputPort";
    case qnex::action::ACTION_SOUND: *want = A::kSound; return "sound";
    case qnex::action::ACTION_DISPLAY: *want = A::kDisplay; return "display";
    case qnex::action::ACTION_BUZZER: *want = A::kBuzzer; return "buzzer";
    case qnex::action::ACTION_LED: *want = A::kLED; return "LED";
    case qnex::action::ACTION_LIFT: *want = A::kLift; return "lift";
    default: return nullptr;
  }
}

// Well-formed: both parts, the member each type needs, and the signal of a
// relay or output port.
Status WellFormed(int i, const qnex::action::TriggerActionConfig::TriggerAction& entry) {
  // Unset messages read as defaults in protobuf, so a missing part would otherwise look like a
  // trigger or action of type 0.
  if (!entry.has_trigger() || !entry.has_action())
    return util::err::Fail(Errorf("Trigger action {} should have a trigger and an action", i));
  const auto& trigger = entry.trigger();
  T::EntityCase triggerWant{};
  // A type without a required member skips the comparison, so it passes whether or not the entry
  // carries an entity.
  if (const char* member = NeededMember(trigger.type(), &triggerWant); member && trigger.entity_case() != triggerWant)
    return util::err::Fail(Errorf("Trigger action {}: trigger type {} needs its {} member", i,
                                  qnex::action::TriggerType_Name(trigger.type()), member));
  const auto& action = entry.action();
  A::EntityCase actionWant{};
  if (const char* member = NeededMember(action.type(), &actionWant); member && action.entity_case() != actionWant)
    return util::err::Fail(Errorf("Trigger action {}: action type {} needs its {} member", i,
                                  qnex::action::ActionType_Name(action.type()), member));
  // The entity case was matched to the type just above, so relay() here is the member actually
  // sent and not a default instance.
  if (action.type() == qnex::action::ACTION_RELAY && !action.relay().has_signal())
    return util::err::Fail(Errorf("Trigger action {}: relay needs its signal", i));
  if (action.type() == qnex::action::ACTION_TTL && !action.outputport().has_signal())
    return util::err::Fail(Errorf("Trigger action {}: outputPort needs its signal", i));
  return {};
}

// The signal limits look at the member that is present, whatever the type.
Status SignalLimits(const qnex::action::Action& action) {
  // For LED and buzzer types WellFormed has already tied the member to the type; testing the
  // member itself also covers a type that needs none but still carries signals. Exactly
  // kMaxSignals signals are accepted.
  if (action.entity_case() == A::kLED && action.led().signals_size() > kMaxSignals)
    return util::err::Fail(Errorf("Too many LED signals: {} > {}", action.led().signals_size(), kMaxSignals));
  if (action.entity_case() == A::kBuzzer && action.buzzer().signals_size() > kMaxSignals)
    return util::err::Fail(Errorf("Too many buzzer signals: {} > {}", action.buzzer().signals_size(), kMaxSignals));
  return {};
}

// A type or value the record cannot hold would turn into another one on the
// device.
Status Widths(int i, const qnex::action::TriggerActionConfig::TriggerAction& entry) {
  // The trigger is checked before the action, so if both have a misfit the trigger's is the one
  // reported.
  Status st = CheckTriggerFits(entry.trigger(), "trigger.");
  if (st) st = convert::CheckActionFits(entry.action(), "action.");
  // The entry number is added here because the field paths stop at the entry: they begin with
  // "trigger." or "action." and do not say which slot failed.
  if (!st) return util::err::Fail(fmt::format("Trigger action {}", i), st.error());
  return {};
}

}  // namespace

Status validateActionConfig(const qnex::action::TriggerActionConfig* config) {
  if (config == nullptr) return util::err::Fail("Action config should not be null");
  // The size is tested before the loop, so an oversized list is refused without looking at its
  // entries. An empty list passes and gives a configuration with no trigger actions.
  if (config->triggeractions_size() > kMaxTriggerActions)
    return util::err::Fail(
        Errorf("Too many trigger actions: {} > {}", config->triggeractions_size(), kMaxTriggerActions));
  for (int i = 0; i < config->triggeractions_size(); ++i) {
    const auto& entry = config->triggeractions(i);
    if (auto st = WellFormed(i, entry); !st) return st;
    if (auto st = SignalLimits(entry.action()); !st) return st;
    if (auto st = Widths(i, entry); !st) return st;
  }
  return {};
}


}  // namespace relvane::gateway::service::action::impl
