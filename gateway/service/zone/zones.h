#pragma once

#include "gateway/service/zone/impl/zones.h"

// The RPC adapters of the seven zone services: every call goes to the
// implementation with the request alone.
namespace relvane::gateway::service::zone {

using apbServer = qnex::apb_zone::APBZoneAdapter<qnex::apb_zone::APBZoneImpl>;
using timedServer = qnex::timed_apb_zone::TimedAPBZoneAdapter<qnex::timed_apb_zone::TimedAPBZoneImpl>;
using fireServer = qnex::fire_zone::FireAlarmZoneAdapter<qnex::fire_zone::FireAlarmZoneImpl>;
using intrusionServer = qnex::intrusion_zone::IntrusionAlarmZoneAdapter<qnex::intrusion_zone::IntrusionAlarmZoneImpl>;
using interlockServer = qnex::interlock_zone::InterlockZoneAdapter<qnex::interlock_zone::InterlockZoneImpl>;
using lockServer = qnex::lock_zone::LockZoneAdapter<qnex::lock_zone::LockZoneImpl>;
using liftZoneServer = qnex::lift_zone::LiftZoneAdapter<qnex::lift_zone::LiftZoneImpl>;

}  // namespace relvane::gateway::service::zone
