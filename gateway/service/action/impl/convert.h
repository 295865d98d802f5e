#pragma once

#include "gateway/service/checked.h"

// The conversions between the API's trigger and trigger-action messages and
// the device's records. The actions themselves convert through
// gateway/service/convert/action.h, which doors, lifts and zones share.
//
// Towards the device a number wider than its record field, or a list longer
// than its slots, is refused through the caller's Checked (the first failure
// is kept, "Too large <what>: <value> > <max>"); the service checks first
// with CheckTriggerFits for texts that name the field's place in the request.
// An entity that does not belong to the trigger's type (or none) leaves the
// content zero, and counts read from a device are taken only up to the
// record's capacity.

#include <string_view>

#include "proto/command/config/data/trigger_action.h"
#include "service/action/action.pb.h"
#include "util/err/error.h"

namespace relvane::gateway::service::action::impl {

namespace data = proto::command::config::data;

// Device to API.
qnex::action::Trigger convertToTrigger(const data::VL2Trigger& record);
qnex::action::TriggerActionConfig convertToActionConfig(const data::VL2TriggerActionConfig& record);

// API to device.
data::VL2Trigger convertToVL2Trigger(Checked& in, const qnex::action::Trigger& trigger);
// At most 128 entries ("Too many trigger actions: <n> > 128").
util::err::Result<data::VL2TriggerActionConfig> convertToVL2ActionConfig(const qnex::action::TriggerActionConfig& config);

// Success when every number convertToVL2Trigger writes fits its record field;
// otherwise "Too large <where><field>: <value> > <max>", `where` naming the
// trigger in the request.
util::err::Status CheckTriggerFits(const qnex::action::Trigger& trigger, std::string_view where = {});

}  // namespace relvane::gateway::service::action::impl
