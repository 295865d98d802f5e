#pragma once

#include "service/thermal/thermal.svc.pb.h"

namespace relvane::gateway::service::thermal::impl {

using ThermalImpl = qnex::thermal::ThermalImpl;

}  // namespace relvane::gateway::service::thermal::impl
