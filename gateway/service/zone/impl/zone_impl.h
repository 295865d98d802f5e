#pragma once

#include "service/apbZone/apb_zone.impl.pb.h"
#include "service/fireZone/fire_zone.impl.pb.h"
#include "service/interlockZone/interlock_zone.impl.pb.h"
#include "service/intrusionZone/intrusion_zone.impl.pb.h"
#include "service/liftZone/lift_zone.impl.pb.h"
#include "service/lockZone/lock_zone.impl.pb.h"
#include "service/timedApbZone/timed_apb_zone.impl.pb.h"

namespace relvane::gateway::service::zone::impl {

// The process-wide instances of the seven zone services, wired to the
// process-wide device manager and zone command handler on first use.
qnex::apb_zone::APBZoneImpl& GetAPBImpl();
qnex::timed_apb_zone::TimedAPBZoneImpl& GetTimedAPBImpl();
qnex::fire_zone::FireAlarmZoneImpl& GetFireAlarmImpl();
qnex::intrusion_zone::IntrusionAlarmZoneImpl& GetIntrusionAlarmImpl();
qnex::interlock_zone::InterlockZoneImpl& GetInterlockImpl();
qnex::lock_zone::LockZoneImpl& GetLockImpl();
qnex::lift_zone::LiftZoneImpl& GetLiftImpl();

}  // namespace relvane::gateway::service::zone::impl
