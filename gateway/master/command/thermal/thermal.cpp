// Thermal camera settings and temperature logs.

#include "gateway/master/command/domains.h"

#include "gateway/service/thermal/impl/thermal_impl.h"
#include "service/thermal/thermal.impl.pb.h"

namespace relvane::gateway::master::command::thermal {

namespace {

// Only the log read has its text here; GetDomain passes this table after kConfigRows, so a new
// thermal command with a text of its own belongs in it.
constexpr Row kRows[] = {
    {"GetTemperatureLog", "Cannot get temperature log"},
};

}  // namespace

Domain GetDomain() {
  return MakeDomain<qnex::thermal::ThermalCalls>(service::thermal::impl::GetThermalImpl(), {kConfigRows, kRows});
}

}  // namespace relvane::gateway::master::command::thermal
