// Interlock zones: each command acts on the device its request names.

#include "gateway/master/command/domains.h"

#include "gateway/service/zone/impl/zone_impl.h"
#include "service/interlockZone/interlock_zone.impl.pb.h"

namespace relvane::gateway::master::command::zone::interlock {

Domain GetDomain() {
  return MakeDomain<qnex::interlock_zone::InterlockZoneCalls>(service::zone::impl::GetInterlockImpl(), {kZoneRows});
}

}  // namespace relvane::gateway::master::command::zone::interlock
