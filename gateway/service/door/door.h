#pragma once

#include "gateway/service/door/impl/door_impl.h"

namespace relvane::gateway::service::door {

// Forwards every call to the implementation with the request alone.
using doorServer = qnex::door::DoorAdapter<impl::DoorImpl>;

}  // namespace relvane::gateway::service::door
