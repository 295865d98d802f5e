#pragma once

#include "gateway/service/display/impl/display_impl.h"

namespace relvane::gateway::service::display {

// Forwards every call to the implementation with the request alone.
using displayServer = qnex::display::DisplayAdapter<impl::DisplayImpl>;

}  // namespace relvane::gateway::service::display
