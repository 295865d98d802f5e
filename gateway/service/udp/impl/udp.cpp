/*
 * Reads and writes a device's IP settings through the UDP command handler, using the id and
 * address in the request. A write is validated, converted to device records and sent under the
 * device's IP record lock. Bad input returns before the lock is taken.
 */
#include "gateway/service/udp/impl/udp.h"

#include "gateway/service/convert/ip_config.h"
#include "gateway/service/device_call.h"
#include "gateway/service/record_lock.h"
#include "proto/command/connectionless/connectionless.h"

namespace relvane::gateway::service::udp::impl {

namespace {

namespace net = convert;

// Guards both calls, since protobuf would hand out a default deviceinfo with id 0 and an empty
// address for an unset one.
const grpc::Status kInvalidDeviceInfo(grpc::StatusCode::INVALID_ARGUMENT, "invalid device info");

}  // namespace

UdpImpl& GetUdpImpl() {
  static DefaultUdpImpl instance(proto::command::connectionless::GetUDPCmdHandler());
  return instance;
}

grpc::Status DefaultUdpImpl::GetIPConfig(const qnex::udp::GetIPConfigRequest& req,
                                         qnex::udp::GetIPConfigResponse* resp) {
  if (!req.has_deviceinfo()) return kInvalidDeviceInfo;
  auto records = udpCmdHandler.GetIPConfig(req.deviceinfo().deviceid(), req.deviceinfo().ipaddr());
  if (!records) return DeviceCall::Internal(records.error());
  *resp->mutable_config() = net::ConvertToIPConfig(records->IPConfig, records->IPConfigExt);
  return grpc::Status::OK;
}

grpc::Status DefaultUdpImpl::SetIPConfig(const qnex::udp::SetIPConfigRequest& req, qnex::udp::SetIPConfigResponse*) {
  if (!req.has_deviceinfo()) return kInvalidDeviceInfo;
  // An unset config goes in as null, because req.config() alone would pass a default message that
  // looks like real settings.
  if (auto st = net::ValidateIPConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  const auto rec = net::ConvertToVL2IPConfig(req.config());
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  // The same IP records as a linked device's: a change of its connection
  // mode must not write back what it read from before this.
  auto held = GetRecordLocks().Lock(req.deviceinfo().deviceid(), RecordKind::kIP);
  // The lock stays in held until the function returns, so it covers the send below.
  if (!held) return LockFailed(held.error());
  if (auto st = udpCmdHandler.SetIPConfig(req.deviceinfo().deviceid(), req.deviceinfo().ipaddr(), rec->IP, rec->Ext);
      !st)
    return DeviceCall::Internal(st.error());
  return grpc::Status::OK;
}

}  // namespace relvane::gateway::service::udp::impl
