// Intrusion alarm zones: each command acts on the device its request names.
// Arming is theirs alone.

#include "gateway/master/command/domains.h"

#include "gateway/service/zone/impl/zone_impl.h"
#include "service/intrusionZone/intrusion_zone.impl.pb.h"

namespace relvane::gateway::master::command::zone::intrusion {

namespace {

constexpr Row kRows[] = {
    {"SetArm", "Cannot set arm"},
};

}  // namespace

Domain GetDomain() {
  return MakeDomain<qnex::intrusion_zone::IntrusionAlarmZoneCalls>(service::zone::impl::GetIntrusionAlarmImpl(),
                                                                    {kZoneRows, kRows});
}

}  // namespace relvane::gateway::master::command::zone::intrusion
