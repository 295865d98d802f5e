#include "gateway/service/service.h"

#include <memory>

#include "gateway/service/access/access.h"
#include "gateway/service/access/impl/access.h"
#include "gateway/service/action/action.h"
#include "gateway/service/action/impl/action.h"
#include "gateway/service/admin/admin.h"
#include "gateway/service/auth/auth.h"
#include "gateway/service/auth/impl/auth.h"
#include "gateway/service/card/card.h"
#include "gateway/service/card/impl/card.h"
#include "gateway/service/face/face.h"
#include "gateway/service/face/impl/face.h"
#include "gateway/service/finger/finger.h"
#include "gateway/service/finger/impl/finger.h"
#include "gateway/service/cert/cert.h"
#include "gateway/service/connect/connect.h"
#include "gateway/service/connect/impl/connect.h"
#include "gateway/service/device/device.h"
#include "gateway/service/device/impl/device.h"
#include "gateway/service/display/display.h"
#include "gateway/service/display/impl/display.h"
#include "gateway/service/door/door.h"
#include "gateway/service/door/impl/door.h"
#include "gateway/service/event/event.h"
#include "gateway/service/event/impl/event.h"
#include "gateway/service/lift/impl/lift.h"
#include "gateway/service/lift/lift.h"
#include "gateway/service/network/impl/network.h"
#include "gateway/service/network/network.h"
#include "gateway/service/operator/impl/operator.h"
#include "gateway/service/operator/operator.h"
#include "gateway/service/rs485/impl/rs485.h"
#include "gateway/service/rs485/rs485.h"
#include "gateway/service/rtsp/impl/rtsp.h"
#include "gateway/service/rtsp/rtsp.h"
#include "gateway/service/schedule/impl/schedule.h"
#include "gateway/service/schedule/schedule.h"
#include "gateway/service/server/impl/server.h"
#include "gateway/service/server/server.h"
#include "gateway/service/status/impl/status.h"
#include "gateway/service/status/status.h"
#include "gateway/service/system/impl/system.h"
#include "gateway/service/system/system.h"
#include "gateway/service/thermal/impl/thermal.h"
#include "gateway/service/thermal/thermal.h"
#include "gateway/service/time/impl/time.h"
#include "gateway/service/time/time.h"
#include "gateway/service/tna/impl/tna.h"
#include "gateway/service/tna/tna.h"
#include "gateway/service/udp/impl/udp.h"
#include "gateway/service/udp/udp.h"
#include "gateway/service/user/impl/user.h"
#include "gateway/service/user/user.h"
#include "gateway/service/voip/impl/voip.h"
#include "gateway/service/voip/voip.h"
#include "gateway/service/wiegand/impl/wiegand.h"
#include "gateway/service/stream.h"
#include "gateway/service/wiegand/wiegand.h"
#include "gateway/service/zone/zones.h"

namespace relvane::gateway::service {

namespace {

// The row of a service whose adapter forwards to the instance GetImpl gives.
template <typename Adapter, auto GetImpl>
constexpr Registration Row() {
  return {Adapter::kServiceName, [](const util::cert::CertConfig&) -> grpc::Service* {
            static Adapter adapter(&GetImpl());
            return &adapter;
          }};
}

// The certificate service first points its implementation's storage at the
// configuration's certificate section.
grpc::Service* BindCert(const util::cert::CertConfig& certs) {
  auto& impl = cert::impl::GetCertImpl();
  impl.SetStorage(std::make_shared<util::cert::CertConfig>(certs));
  static cert::certServer adapter(&impl);
  return &adapter;
}

// Every service of the gateway, in registration order. A new domain puts its
// row in place of its comment (the blank lines keep rows that land at the
// same time apart).
constexpr Registration kServices[] = {
    Row<admin::adminServer, admin::GetAdminImpl>(),

    {cert::certServer::kServiceName, &BindCert},

    Row<connect::connectServer, connect::impl::GetConnectImpl>(),

    Row<device::deviceServer, device::impl::GetDeviceImpl>(),

    Row<user::userServer, user::impl::GetUserImpl>(),

    Row<card::cardServer, card::impl::GetCardImpl>(),

    Row<finger::fingerServer, finger::impl::GetFingerImpl>(),

    Row<face::faceServer, face::impl::GetFaceImpl>(),

    Row<event::eventServer, event::impl::GetEventImpl>(),

    Row<schedule::scheduleServer, schedule::impl::GetScheduleImpl>(),

    Row<tna::tnaServer, tna::impl::GetTNAImpl>(),

    Row<access::accessServer, access::impl::GetAccessImpl>(),

    Row<door::doorServer, door::impl::GetDoorImpl>(),

    Row<display::displayServer, display::impl::GetDisplayImpl>(),

    Row<auth::authServer, auth::impl::GetAuthImpl>(),

    Row<wiegand::wiegandServer, wiegand::impl::GetWiegandImpl>(),

    Row<status::statusServer, status::impl::GetStatusImpl>(),

    Row<action::actionServer, action::impl::GetActionImpl>(),

    Row<network::networkServer, network::impl::GetNetworkImpl>(),

    Row<time::timeServer, time::impl::GetTimeImpl>(),

    Row<system::systemServer, system::impl::GetSystemImpl>(),

    Row<rs485::rs485Server, rs485::impl::GetRS485Impl>(),

    Row<lift::liftServer, lift::impl::GetLiftImpl>(),

    Row<zone::apbServer, zone::impl::GetAPBImpl>(),

    Row<zone::timedServer, zone::impl::GetTimedAPBImpl>(),

    Row<zone::fireServer, zone::impl::GetFireAlarmImpl>(),

    Row<zone::intrusionServer, zone::impl::GetIntrusionAlarmImpl>(),

    Row<zone::interlockServer, zone::impl::GetInterlockImpl>(),

    Row<zone::lockServer, zone::impl::GetLockImpl>(),

    Row<zone::liftZoneServer, zone::impl::GetLiftImpl>(),

    Row<thermal::thermalServer, thermal::impl::GetThermalImpl>(),

    Row<operator_::operatorServer, operator_::impl::GetOperatorImpl>(),

    Row<rtsp::rtspServer, rtsp::impl::GetRtspImpl>(),

    Row<udp::udpServer, udp::impl::GetUdpImpl>(),

    Row<voip::voipServer, voip::impl::GetVoipImpl>(),

    Row<server::serverServer, server::impl::GetServerImpl>(),
};

}  // namespace

std::span<const Registration> Registrations() { return kServices; }

void Init(grpc::ServerBuilder& builder, const util::cert::CertConfig& certs) {
  for (const auto& row : kServices) builder.RegisterService(row.bind(certs));
  streams::Attach(builder);
}

}  // namespace relvane::gateway::service
