#pragma once

#include "service/thermal/thermal.impl.pb.h"

namespace relvane::gateway::service::thermal::impl {

using ThermalImpl = qnex::thermal::ThermalImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
ThermalImpl& GetThermalImpl();

}  // namespace relvane::gateway::service::thermal::impl
