#pragma once

#include "gateway/service/system/impl/system_impl.h"

namespace relvane::gateway::service::system {

// Forwards every call to the implementation with the request alone.
using systemServer = qnex::system::SystemAdapter<impl::SystemImpl>;

}  // namespace relvane::gateway::service::system
