#pragma once

#include "service/device/device.svc.pb.h"

namespace relvane::gateway::service::device::impl {

// The device service: one operation per call of qnex.device.Device.
using DeviceImpl = qnex::device::DeviceImpl;

}  // namespace relvane::gateway::service::device::impl
