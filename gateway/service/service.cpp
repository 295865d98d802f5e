/*
 * Builds the gateway's RPC surface from one table, in which each row pairs a service name with a
 * function that yields its adapter. Init walks the rows in table order, calls each bind with the
 * certificate configuration, registers the result, and then adds the streams' queue to the same
 * builder. Adapters are function-local statics, so they come into being at the first bind rather
 * than at program start, and a repeated bind gives the same adapter. gRPC keeps only their
 * addresses, which is why they cannot be locals of Init.
 */
#include "gateway/service/service.h"

#include <memory>

#include "gateway/service/access/impl/access_impl.h"
#include "gateway/service/action/impl/action_impl.h"
#include "gateway/service/admin/admin.h"
#include "gateway/service/auth/impl/auth_impl.h"
#include "gateway/service/card/impl/card_impl.h"
#include "gateway/service/cert/cert.h"
#include "gateway/service/connect/connect.h"
#include "gateway/service/device/impl/device_impl.h"
#include "gateway/service/display/impl/display_impl.h"
#include "gateway/service/door/impl/door_impl.h"
#include "gateway/service/event/event.h"
#include "gateway/service/face/impl/face_impl.h"
#include "gateway/service/finger/impl/finger_impl.h"
#include "gateway/service/lift/impl/lift_impl.h"
#include "gateway/service/network/impl/network_impl.h"
#include "gateway/service/operator/impl/operator_impl.h"
#include "gateway/service/rs485/impl/rs485_impl.h"
#include "gateway/service/rtsp/impl/rtsp_impl.h"
#include "gateway/service/schedule/impl/schedule_impl.h"
#include "gateway/service/server/server.h"
#include "gateway/service/status/impl/status_impl.h"
#include "gateway/service/stream.h"
#include "gateway/service/system/impl/system_impl.h"
#include "gateway/service/thermal/impl/thermal_impl.h"
#include "gateway/service/time/impl/time_impl.h"
#include "gateway/service/tna/impl/tna_impl.h"
#include "gateway/service/udp/impl/udp_impl.h"
#include "gateway/service/user/impl/user_impl.h"
#include "gateway/service/voip/impl/voip_impl.h"
#include "gateway/service/wiegand/impl/wiegand_impl.h"
#include "gateway/service/zone/impl/zone_impl.h"

namespace relvane::gateway::service {

namespace {

// The row of a service whose generated adapter (made by New, in the
// generated code) forwards to the instance GetImpl gives. This unit needs
// only the services' interfaces, not their adapters.
template <typename Calls, auto New, auto GetImpl>
constexpr Registration Row() {
  // The lambda captures nothing, so it converts to the plain function pointer in Registration and
  // the row can be constexpr; New and GetImpl reach it as template arguments. Each instantiation
  // has its own static: the door row runs NewDoorService(&GetDoorImpl()) at its first bind and
  // returns that same pointer at later ones.
  return {Calls::kServiceName, [](const util::cert::CertConfig&) -> grpc::Service* {
            static grpc::Service* const service = New(&GetImpl());
            return service;
          }};
}

// The row of a service whose hand-written adapter serves a stream.
template <typename Adapter, auto GetImpl>
constexpr Registration StreamRow() {
  // Here the static is the adapter object itself, since its type is complete in this unit. Its
  // constructor also wires the stream, as serverServer's does through ServeStream, so that wiring
  // happens during bind and therefore before Init reaches streams::Attach.
  return {Adapter::kServiceName, [](const util::cert::CertConfig&) -> grpc::Service* {
            static Adapter adapter(&GetImpl());
            return &adapter;
          }};
}

// The certificate service first points its implementation's storage at the
// configuration's certificate section.
grpc::Service* BindCert(const util::cert::CertConfig& certs) {
  auto& impl = cert::impl::GetCertImpl();
  // The storage gets its own copy of the section, so the caller's `certs` need not outlive this
  // call. It is set before the adapter is returned for registration, so no call can reach the
  // implementation without it. Unlike the adapter below, it is replaced at every bind.
  impl.SetStorage(std::make_shared<util::cert::CertConfig>(certs));
  // Built at the first bind only. Keeping the address is sound because `impl` refers to the
  // process-wide instance, not to a local.
  static cert::certServer adapter(&impl);
  return &adapter;
}

// Every service of the gateway, in registration order. A new domain puts its
// row in place of its comment (the blank lines keep rows that land at the
// same time apart).
constexpr Registration kServices[] = {
    Row<qnex::admin::AdminCalls, &qnex::admin::NewAdminService, admin::GetAdminImpl>(),

    {cert::certServer::kServiceName, &BindCert},

    StreamRow<connect::connectServer, connect::impl::GetConnectImpl>(),

    Row<qnex::device::DeviceCalls, &qnex::device::NewDeviceService, device::impl::GetDeviceImpl>(),

    Row<qnex::user::UserCalls, &qnex::user::NewUserService, user::impl::GetUserImpl>(),

    Row<qnex::card::CardCalls, &qnex::card::NewCardService, card::impl::GetCardImpl>(),

    Row<qnex::finger::FingerCalls, &qnex::finger::NewFingerService, finger::impl::GetFingerImpl>(),

    Row<qnex::face::FaceCalls, &qnex::face::NewFaceService, face::impl::GetFaceImpl>(),

    StreamRow<event::eventServer, event::impl::GetEventImpl>(),

    Row<qnex::schedule::ScheduleCalls, &qnex::schedule::NewScheduleService, schedule::impl::GetScheduleImpl>(),

    Row<qnex::tna::TNACalls, &qnex::tna::NewTNAService, tna::impl::GetTNAImpl>(),

    Row<qnex::access::AccessCalls, &qnex::access::NewAccessService, access::impl::GetAccessImpl>(),

    Row<qnex::door::DoorCalls, &qnex::door::NewDoorService, door::impl::GetDoorImpl>(),

    Row<qnex::display::DisplayCalls, &qnex::display::NewDisplayService, display::impl::GetDisplayImpl>(),

    Row<qnex::auth::AuthCalls, &qnex::auth::NewAuthService, auth::impl::GetAuthImpl>(),

    Row<qnex::wiegand::WiegandCalls, &qnex::wiegand::NewWiegandService, wiegand::impl::GetWiegandImpl>(),

    Row<qnex::status::StatusCalls, &qnex::status::NewStatusService, status::impl::GetStatusImpl>(),

    Row<qnex::action::TriggerActionCalls, &qnex::action::NewTriggerActionService, action::impl::GetActionImpl>(),

    Row<qnex::network::NetworkCalls, &qnex::network::NewNetworkService, network::impl::GetNetworkImpl>(),

    Row<qnex::time::TimeCalls, &qnex::time::NewTimeService, time::impl::GetTimeImpl>(),

    Row<qnex::system::SystemCalls, &qnex::system::NewSystemService, system::impl::GetSystemImpl>(),

    Row<qnex::rs485::RS485Calls, &qnex::rs485::NewRS485Service, rs485::impl::GetRS485Impl>(),

    Row<qnex::lift::LiftCalls, &qnex::lift::NewLiftService, lift::impl::GetLiftImpl>(),

    Row<qnex::apb_zone::APBZoneCalls, &qnex::apb_zone::NewAPBZoneService, zone::impl::GetAPBImpl>(),

    Row<qnex::timed_apb_zone::TimedAPBZoneCalls, &qnex::timed_apb_zone::NewTimedAPBZoneService, zone::impl::GetTimedAPBImpl>(),

    Row<qnex::fire_zone::FireAlarmZoneCalls, &qnex::fire_zone::NewFireAlarmZoneService, zone::impl::GetFireAlarmImpl>(),

    Row<qnex::intrusion_zone::IntrusionAlarmZoneCalls, &qnex::intrusion_zone::NewIntrusionAlarmZoneService, zone::impl::GetIntrusionAlarmImpl>(),

    Row<qnex::interlock_zone::InterlockZoneCalls, &qnex::interlock_zone::NewInterlockZoneService, zone::impl::GetInterlockImpl>(),

    Row<qnex::lock_zone::LockZoneCalls, &qnex::lock_zone::NewLockZoneService, zone::impl::GetLockImpl>(),

    Row<qnex::lift_zone::LiftZoneCalls, &qnex::lift_zone::NewLiftZoneService, zone::impl::GetLiftImpl>(),

    Row<qnex::thermal::ThermalCalls, &qnex::thermal::NewThermalService, thermal::impl::GetThermalImpl>(),

    Row<qnex::operator_::OperatorCalls, &qnex::operator_::NewOperatorService, operator_::impl::GetOperatorImpl>(),

    Row<qnex::rtsp::RTSPCalls, &qnex::rtsp::NewRTSPService, rtsp::impl::GetRtspImpl>(),

    Row<qnex::udp::UDPCalls, &qnex::udp::NewUDPService, udp::impl::GetUdpImpl>(),

    Row<qnex::voip::VOIPCalls, &qnex::voip::NewVOIPService, voip::impl::GetVoipImpl>(),

    StreamRow<server::serverServer, server::impl::GetServerImpl>(),
};

}  // namespace

// The table has static storage, so the span stays valid for the whole process. Reading names from
// it creates no adapter; that happens only when a row's bind is called.
std::span<const Registration> Registrations() { return kServices; }

void Init(grpc::ServerBuilder& builder, const util::cert::CertConfig& certs) {
  // The builder stores the pointer without taking ownership. Every row is handed `certs` so that
  // all binds share one signature.
  for (const auto& row : kServices) builder.RegisterService(row.bind(certs));
  // A completion queue can be added only before the server is built, so this belongs here.
  // streams::Start returns Ok without starting a thread when no queue was attached, so leaving
  // this out would leave the streams unserved with no error to show for it.
  streams::Attach(builder);
}

}  // namespace relvane::gateway::service
