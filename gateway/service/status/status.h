#pragma once

#include "gateway/service/status/impl/status_impl.h"

namespace relvane::gateway::service::status {

// Forwards every call to the implementation with the request alone.
using statusServer = qnex::status::StatusAdapter<impl::StatusImpl>;

}  // namespace relvane::gateway::service::status
