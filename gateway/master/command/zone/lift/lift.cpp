// Lift zones, a domain apart from the lifts of access control: each command
// acts on the device its request names.

#include "gateway/master/command/domains.h"

#include "gateway/service/zone/impl/zone_impl.h"
#include "service/liftZone/lift_zone.impl.pb.h"

namespace relvane::gateway::master::command::zone::lift {

Domain GetDomain() {
  return MakeDomain<qnex::lift_zone::LiftZoneCalls>(service::zone::impl::GetLiftImpl(), {kZoneRows});
}

}  // namespace relvane::gateway::master::command::zone::lift
