// Timed anti-passback zones: each command acts on the device its request
// names. Clearing a zone's access records is theirs alone.

#include "gateway/master/command/domains.h"

#include "gateway/service/zone/impl/zone_impl.h"
#include "service/timedApbZone/timed_apb_zone.impl.pb.h"

namespace relvane::gateway::master::command::zone::timed {

Domain GetDomain() {
  return MakeDomain<qnex::timed_apb_zone::TimedAPBZoneCalls>(service::zone::impl::GetTimedAPBImpl(),
                                                              {kZoneRows, kZoneClearRows});
}

}  // namespace relvane::gateway::master::command::zone::timed
