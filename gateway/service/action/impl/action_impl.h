#pragma once

#include "service/action/action.svc.pb.h"

namespace relvane::gateway::service::action::impl {

// The trigger-action service: one operation per call of qnex.action.TriggerAction.
using ActionImpl = qnex::action::TriggerActionImpl;

}  // namespace relvane::gateway::service::action::impl
