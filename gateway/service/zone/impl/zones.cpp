#include "gateway/service/zone/impl/zones.h"

namespace relvane::gateway::service::zone::impl {

namespace {

template <typename Impl>
Impl& Instance() {
  static Impl instance(proto::device::GetManager(), proto::command::zone::GetZoneHandler());
  return instance;
}

}  // namespace

DefaultAPBImpl& GetAPBImpl() { return Instance<DefaultAPBImpl>(); }
DefaultTimedAPBImpl& GetTimedAPBImpl() { return Instance<DefaultTimedAPBImpl>(); }
DefaultFireAlarmImpl& GetFireAlarmImpl() { return Instance<DefaultFireAlarmImpl>(); }
DefaultIntrusionAlarmImpl& GetIntrusionAlarmImpl() { return Instance<DefaultIntrusionAlarmImpl>(); }
DefaultInterlockImpl& GetInterlockImpl() { return Instance<DefaultInterlockImpl>(); }
DefaultLockImpl& GetLockImpl() { return Instance<DefaultLockImpl>(); }
DefaultLiftImpl& GetLiftImpl() { return Instance<DefaultLiftImpl>(); }

}  // namespace relvane::gateway::service::zone::impl
