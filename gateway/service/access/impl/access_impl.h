#pragma once

#include "service/access/access.svc.pb.h"

namespace relvane::gateway::service::access::impl {

// The access service: one operation per call of qnex.access.Access.
using AccessImpl = qnex::access::AccessImpl;

}  // namespace relvane::gateway::service::access::impl
