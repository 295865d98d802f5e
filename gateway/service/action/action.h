#pragma once

#include "gateway/service/action/impl/action_impl.h"

namespace relvane::gateway::service::action {

// Forwards every call to the implementation with the request alone.
using actionServer = qnex::action::TriggerActionAdapter<impl::ActionImpl>;

}  // namespace relvane::gateway::service::action
