#pragma once

#include <cstdint>

#include "proto/command/config/data/records.h"
#include "proto/command/maintenance/data/capability.h"
#include "service/device/device.pb.h"

namespace relvane::gateway::service::device::impl {

// The factory record as the API's text fields: versions "major.minor.ext"
// followed by a blank and the revision, the MAC address as six upper-case
// hexadecimal pairs joined by colons.
qnex::device::FactoryInfo convertToInfo(const proto::command::config::data::VL2FactoryConfig& record);

// The capability record as the API's full capability message.
qnex::device::DeviceCapability convertToCapability(const proto::command::maintenance::data::VL2DeviceCapabilities& r);

// The capability summary derived from a device's record: `type` is the
// device's type, `alphanumericID` whether its handshake announces dual ids.
qnex::device::CapabilityInfo convertToCapabilityInfo(const proto::command::maintenance::data::VL2DeviceCapabilities& r,
                                                     std::uint32_t type, bool alphanumericID);

}  // namespace relvane::gateway::service::device::impl
