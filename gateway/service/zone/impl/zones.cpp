/*
 * Builds the zone service objects lazily and hands each out as its kind's interface, so that
 * callers need not know the concrete classes.
 */
#include "gateway/service/zone/impl/zones.h"

namespace relvane::gateway::service::zone::impl {

namespace {

template <typename Impl>
Impl& Instance() {
  // Each Impl gets its own static, built once even when first calls race; the object keeps
  // references to both arguments, so they must outlive it.
  static Impl instance(proto::device::GetManager(), proto::command::zone::GetZoneHandler());
  return instance;
}

}  // namespace

qnex::apb_zone::APBZoneImpl& GetAPBImpl() { return Instance<DefaultAPBImpl>(); }
qnex::timed_apb_zone::TimedAPBZoneImpl& GetTimedAPBImpl() { return Instance<DefaultTimedAPBImpl>(); }
qnex::fire_zone::FireAlarmZoneImpl& GetFireAlarmImpl() { return Instance<DefaultFireAlarmImpl>(); }
qnex::intrusion_zone::IntrusionAlarmZoneImpl& GetIntrusionAlarmImpl() { return Instance<DefaultIntrusionAlarmImpl>(); }
qnex::interlock_zone::InterlockZoneImpl& GetInterlockImpl() { return Instance<DefaultInterlockImpl>(); }
qnex::lock_zone::LockZoneImpl& GetLockImpl() { return Instance<DefaultLockImpl>(); }
qnex::lift_zone::LiftZoneImpl& GetLiftImpl() { return Instance<DefaultLiftImpl>(); }

}  // namespace relvane::gateway::service::zone::impl
