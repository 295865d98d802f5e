/*
 * Serves the reads and writes of a device's IP and WLAN settings, with writes for one device or
 * several. A write first validates the message, then converts it to device records, and only then
 * goes out through devices, so a refused request ends as an invalid argument before that step. IP
 * writes also take record locks around the device call, which WLAN writes do not.
 */
#include "gateway/service/network/impl/network.h"

#include "gateway/service/convert/ip_config.h"
#include "gateway/service/network/impl/convert_wlan.h"
#include "gateway/service/record_lock.h"
#include "proto/command/config/config.h"

namespace relvane::gateway::service::network::impl {

namespace {

using proto::command::config::ConfigHandler;


}  // namespace

NetworkImpl& GetNetworkImpl() {
  // Initialising a local static is thread-safe, so concurrent first calls still build one
  // instance.
  static DefaultNetworkImpl instance(proto::device::GetManager(), proto::command::config::GetConfigHandler());
  return instance;
}

grpc::Status DefaultNetworkImpl::GetIPConfig(const qnex::network::GetIPConfigRequest& req,
                                             qnex::network::GetIPConfigResponse* resp) {
  // The settings come back as a pair, the main record in First and the extension in Second, and
  // one message is filled from both.
  auto records = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetIPConfig);
  if (!records) return records.error();
  *resp->mutable_config() = convert::ConvertToIPConfig(*records->First, *records->Second);
  return grpc::Status::OK;
}

grpc::Status DefaultNetworkImpl::SetIPConfig(const qnex::network::SetIPConfigRequest& req,
                                             qnex::network::SetIPConfigResponse*) {
  // Reading an unset config yields a default message, so has_config is asked and null passed on;
  // otherwise a missing config would look like one with empty fields.
  if (auto st = convert::ValidateIPConfig(req.has_config() ? &req.config() : nullptr); !st) return DeviceCall::InvalidArgument(st.error());
  auto rec = convert::ConvertToVL2IPConfig(req.config());
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  // Taken after validation and conversion, so a refused request never waits for the lock. The
  // result stays in scope until the device call has returned.
  auto held = GetRecordLocks().Lock(req.deviceid(), RecordKind::kIP);
  if (!held) return LockFailed(held.error());
  return devices.Run(req.deviceid(), [&](const DeviceCall::Conn& conn) {
    return configCmdHandler.SetIPConfig(conn, req.deviceid(), rec->IP, rec->Ext);
  });
}

grpc::Status DefaultNetworkImpl::SetIPConfigMulti(const qnex::network::SetIPConfigMultiRequest& req,
                                                  qnex::network::SetIPConfigMultiResponse* resp) {
  if (auto st = convert::ValidateIPConfig(req.has_config() ? &req.config() : nullptr); !st) return DeviceCall::InvalidArgument(st.error());
  auto rec = convert::ConvertToVL2IPConfig(req.config());
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  // Not passed to Multi, yet it has to be a named local: a temporary would be destroyed before the
  // fan-out starts.
  LockEach writes(GetRecordLocks(), {RecordKind::kIP});
  return devices.Multi(req, resp, configCmdHandler, &ConfigHandler::SetIPConfigMulti, rec->IP, rec->Ext);
}

grpc::Status DefaultNetworkImpl::GetWLANConfig(const qnex::network::GetWLANConfigRequest& req,
                                               qnex::network::GetWLANConfigResponse* resp) {
  auto rec = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetWLANConfig);
  if (!rec) return rec.error();
  *resp->mutable_config() = convertToWLANConfig(*rec);
  return grpc::Status::OK;
}

grpc::Status DefaultNetworkImpl::SetWLANConfig(const qnex::network::SetWLANConfigRequest& req,
                                               qnex::network::SetWLANConfigResponse*) {
  if (auto st = validateWLANConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  // Validation has already run this conversion once to test the field widths, but it returns only
  // a status, so the record is built again here.
  auto rec = convertToVL2WLANConfig(req.config());
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  return devices.Run(req.deviceid(), configCmdHandler, &ConfigHandler::SetWLANConfig, *rec);
}

grpc::Status DefaultNetworkImpl::SetWLANConfigMulti(const qnex::network::SetWLANConfigMultiRequest& req,
                                                    qnex::network::SetWLANConfigMultiResponse* resp) {
  if (auto st = validateWLANConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto rec = convertToVL2WLANConfig(req.config());
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  // The record is converted once and the same one is handed over for all the devices of the
  // request.
  return devices.Multi(req, resp, configCmdHandler, &ConfigHandler::SetWLANConfigMulti, *rec);
}

}  // namespace relvane::gateway::service::network::impl
