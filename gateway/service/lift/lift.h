#pragma once

#include "gateway/service/lift/impl/lift_impl.h"

namespace relvane::gateway::service::lift {

// Forwards every call to the implementation with the request alone.
using liftServer = qnex::lift::LiftAdapter<impl::LiftImpl>;

}  // namespace relvane::gateway::service::lift
