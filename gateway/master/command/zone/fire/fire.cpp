// Fire alarm zones: each command acts on the device its request names.

#include "gateway/master/command/domains.h"

#include "gateway/service/zone/impl/zone_impl.h"
#include "service/fireZone/fire_zone.impl.pb.h"

namespace relvane::gateway::master::command::zone::fire {

Domain GetDomain() {
  return MakeDomain<qnex::fire_zone::FireAlarmZoneCalls>(service::zone::impl::GetFireAlarmImpl(), {kZoneRows});
}

}  // namespace relvane::gateway::master::command::zone::fire
