#pragma once

#include "service/device/device.impl.pb.h"

namespace relvane::gateway::service::device::impl {

// The device service: one operation per call of qnex.device.Device.
using DeviceImpl = qnex::device::DeviceImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
DeviceImpl& GetDeviceImpl();

}  // namespace relvane::gateway::service::device::impl
