#pragma once

#include "gateway/service/access/impl/access_impl.h"

namespace relvane::gateway::service::access {

// Forwards every call to the implementation with the request alone.
using accessServer = qnex::access::AccessAdapter<impl::AccessImpl>;

}  // namespace relvane::gateway::service::access
