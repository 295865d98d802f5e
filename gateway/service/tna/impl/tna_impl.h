#pragma once

#include "service/tna/tna.impl.pb.h"

namespace relvane::gateway::service::tna::impl {

using TNAImpl = qnex::tna::TNAImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
TNAImpl& GetTNAImpl();

}  // namespace relvane::gateway::service::tna::impl
