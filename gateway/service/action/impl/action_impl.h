#pragma once

#include "service/action/action.impl.pb.h"

namespace relvane::gateway::service::action::impl {

// The trigger-action service: one operation per call of qnex.action.TriggerAction.
using ActionImpl = qnex::action::TriggerActionImpl;

// The process-wide instance, wired to the process-wide device manager and
// configuration handler on first use.
ActionImpl& GetActionImpl();

}  // namespace relvane::gateway::service::action::impl
