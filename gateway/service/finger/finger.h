#pragma once

#include "gateway/service/finger/impl/finger_impl.h"

namespace relvane::gateway::service::finger {

// Forwards every call to the implementation with the request alone.
using fingerServer = qnex::finger::FingerAdapter<impl::FingerImpl>;

}  // namespace relvane::gateway::service::finger
