#pragma once

#include "gateway/service/device/impl/device_impl.h"

namespace relvane::gateway::service::device {

// Forwards every call to the implementation with the request alone; the
// call context is not passed on, so a device command runs to its own
// time-out even when the client has gone.
using deviceServer = qnex::device::DeviceAdapter<impl::DeviceImpl>;

}  // namespace relvane::gateway::service::device
