#pragma once

#include "gateway/service/thermal/impl/thermal_impl.h"

namespace relvane::gateway::service::thermal {

// Forwards every call to the implementation with the request alone.
using thermalServer = qnex::thermal::ThermalAdapter<impl::ThermalImpl>;

}  // namespace relvane::gateway::service::thermal
