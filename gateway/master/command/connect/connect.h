#pragma once

#include "gateway/master/command/route.h"

namespace relvane::gateway::master::command::connect {

// The master's adapter of this domain, bound to the process-wide
// implementation the RPC server uses.
Domain GetDomain();

}  // namespace relvane::gateway::master::command::connect
