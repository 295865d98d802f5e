#pragma once

#include "service/action/action.pb.h"
#include "util/err/error.h"

namespace relvane::gateway::service::action::impl {

// The most trigger actions a device holds and signals an LED or buzzer action
// carries.
inline constexpr int kMaxTriggerActions = qnex::action::MAX_TRIGGER_ACTIONS;
inline constexpr int kMaxSignals = qnex::action::MAX_SIGNALS;

// The check of a configuration before it is written to any device; the first
// failure wins (the caller logs it and refuses the request). `config` is null when the request carries none.
//
//   "Action config should not be null"
//   "Too many trigger actions: %v > %v"
//   per entry, in list order:
//     "Trigger action %v should have a trigger and an action"
//     "Trigger action %v: trigger type %v needs its %v member"    (event, input, schedule)
//     "Trigger action %v: action type %v needs its %v member"     (relay, outputPort, sound, ...)
//     "Trigger action %v: %v needs its signal"                    (relay, outputPort)
//     "Too many LED signals: %v > %v", "Too many buzzer signals: %v > %v"
//     "Trigger action %v: Too large <field>: %v > %v"            (a value wider than its record field)
// Entries are counted from 0, as the device's slots.
util::err::Status validateActionConfig(const qnex::action::TriggerActionConfig* config);

}  // namespace relvane::gateway::service::action::impl
