#pragma once

#include "gateway/service/checked.h"

// The conversions between the API's trigger and action messages and the
// device's trigger and action records. Doors, lifts and zones convert every
// alarm and output action through convertToAction and convertToVL2Action, and
// the status settings their LED and buzzer signals through the signal
// conversions, so an action means the same in every record that holds one.
//
// Towards the device a number wider than its record field, or a list longer
// than its slots, is refused through the caller's Checked (the first failure
// is kept, "Too large <what>: <value> > <max>"); services check first with
// CheckActionFits / CheckTriggerFits for texts that name the field's place
// in the request. An entity that does not belong to the action's type (or
// none) leaves the content zero, and counts read from a device are taken
// only up to the record's capacity.

#include <string_view>

#include "proto/command/config/data/trigger_action.h"
#include "service/action/action.pb.h"
#include "util/err/error.h"

namespace relvane::gateway::service::action::impl {

namespace data = proto::command::config::data;

// Device to API.
qnex::action::Trigger convertToTrigger(const data::VL2Trigger& record);
qnex::action::Action convertToAction(const data::VL2Action& record);
qnex::action::TriggerActionConfig convertToActionConfig(const data::VL2TriggerActionConfig& record);
qnex::action::LEDSignal convertToLEDSignal(const data::VL2LEDSignal& record);
qnex::action::BuzzerSignal convertToBuzzerSignal(const data::VL2BuzzerSignal& record);

// API to device.
data::VL2Trigger convertToVL2Trigger(Checked& in, const qnex::action::Trigger& trigger);
data::VL2Action convertToVL2Action(Checked& in, const qnex::action::Action& action);
// At most 128 entries ("Too many trigger actions: <n> > 128").
util::err::Result<data::VL2TriggerActionConfig> convertToVL2ActionConfig(const qnex::action::TriggerActionConfig& config);
data::VL2LEDSignal convertToVL2LEDSignal(Checked& in, const qnex::action::LEDSignal& signal);
data::VL2BuzzerSignal convertToVL2BuzzerSignal(Checked& in, const qnex::action::BuzzerSignal& signal);

// Success when every number convertToVL2Action writes fits its record field
// (the type, stop flag and delay, and the fields of the member that the type
// selects); otherwise "Too large <where><field>: <value> > <max>", `where`
// naming the action in the request (e.g. "forcedOpenActions[1].").
util::err::Status CheckActionFits(const qnex::action::Action& action, std::string_view where = {});
// The same for convertToVL2Trigger.
util::err::Status CheckTriggerFits(const qnex::action::Trigger& trigger, std::string_view where = {});

}  // namespace relvane::gateway::service::action::impl
