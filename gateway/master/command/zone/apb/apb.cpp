// Anti-passback zones: each command acts on the device its request names.
// Clearing a zone's access records is theirs alone.

#include "gateway/master/command/domains.h"

#include "gateway/service/zone/impl/zone_impl.h"
#include "service/apbZone/apb_zone.impl.pb.h"

namespace relvane::gateway::master::command::zone::apb {

Domain GetDomain() {
  return MakeDomain<qnex::apb_zone::APBZoneCalls>(service::zone::impl::GetAPBImpl(), {kZoneRows, kZoneClearRows});
}

}  // namespace relvane::gateway::master::command::zone::apb
