#pragma once

#include "service/access/access.impl.pb.h"

namespace relvane::gateway::service::access::impl {

// The access service: one operation per call of qnex.access.Access.
using AccessImpl = qnex::access::AccessImpl;

// The process-wide instance, wired to the process-wide device manager and
// access command handler on first use.
AccessImpl& GetAccessImpl();

}  // namespace relvane::gateway::service::access::impl
