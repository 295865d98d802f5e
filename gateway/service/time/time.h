#pragma once

#include "gateway/service/time/impl/time_impl.h"

namespace relvane::gateway::service::time {

// Forwards every call to the implementation with the request alone.
using timeServer = qnex::time::TimeAdapter<impl::TimeImpl>;

}  // namespace relvane::gateway::service::time
