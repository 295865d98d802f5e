// Scheduled lock zones: each command acts on the device its request names.

#include "gateway/master/command/domains.h"

#include "gateway/service/zone/impl/zone_impl.h"
#include "service/lockZone/lock_zone.impl.pb.h"

namespace relvane::gateway::master::command::zone::lock {

Domain GetDomain() {
  return MakeDomain<qnex::lock_zone::LockZoneCalls>(service::zone::impl::GetLockImpl(), {kZoneRows});
}

}  // namespace relvane::gateway::master::command::zone::lock
