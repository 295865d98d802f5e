#pragma once

#include "gateway/service/checked.h"

// The conversions between the API's action messages and the device's action
// records. Doors, lifts, zones and the trigger-action table convert every
// alarm and output action through convertToAction and convertToVL2Action, so
// an action means the same in every record that holds one; the LED and buzzer
// signals of an action go through the signal conversions.
//
// Towards the device a number wider than its record field, or a list longer
// than its slots, is refused through the caller's Checked (the first failure
// is kept, "Too large <what>: <value> > <max>"); services check first with
// CheckActionFits for texts that name the field's place in the request. An
// entity that does not belong to the action's type (or none) leaves the
// content zero, and counts read from a device are taken only up to the
// record's capacity.

#include <string_view>

#include "proto/command/config/data/trigger_action.h"
#include "service/action/action.pb.h"
#include "util/err/error.h"

namespace relvane::gateway::service::convert {

// Device to API.
qnex::action::Action convertToAction(const proto::command::config::data::VL2Action& record);
qnex::action::LEDSignal convertToLEDSignal(const proto::command::config::data::VL2LEDSignal& record);
qnex::action::BuzzerSignal convertToBuzzerSignal(const proto::command::config::data::VL2BuzzerSignal& record);

// API to device.
proto::command::config::data::VL2Action convertToVL2Action(Checked& in, const qnex::action::Action& action);
proto::command::config::data::VL2LEDSignal convertToVL2LEDSignal(Checked& in, const qnex::action::LEDSignal& signal);
proto::command::config::data::VL2BuzzerSignal convertToVL2BuzzerSignal(Checked& in,
                                                                      const qnex::action::BuzzerSignal& signal);

// Success when every number convertToVL2Action writes fits its record field
// (the type, stop flag and delay, and the fields of the member that the type
// selects); otherwise "Too large <where><field>: <value> > <max>", `where`
// naming the action in the request (e.g. "forcedOpenActions[1].").
util::err::Status CheckActionFits(const qnex::action::Action& action, std::string_view where = {});

}  // namespace relvane::gateway::service::convert
