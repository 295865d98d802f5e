/*
 * Serves the trigger-action calls by joining three steps: validation of the message, conversion to
 * the device record, and the transfer through DeviceCall and the configuration handler. Both write
 * calls finish the first two steps before they touch a device, so a refused configuration changes
 * nothing anywhere.
 */
#include "gateway/service/action/impl/action.h"

#include "gateway/service/action/impl/convert.h"
#include "gateway/service/action/impl/validate.h"
#include "proto/command/config/config.h"

namespace relvane::gateway::service::action::impl {

namespace {

using proto::command::config::ConfigHandler;

}  // namespace

ActionImpl& GetActionImpl() {
  static DefaultActionImpl instance(proto::device::GetManager(), proto::command::config::GetConfigHandler());
  return instance;
}

grpc::Status DefaultActionImpl::GetConfig(const qnex::action::GetConfigRequest& req,
                                          qnex::action::GetConfigResponse* resp) {
  auto record = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetActionConfig);
  if (!record) return record.error();
  *resp->mutable_config() = convertToActionConfig(*record);
  return grpc::Status::OK;
}

grpc::Status DefaultActionImpl::SetConfig(const qnex::action::SetConfigRequest& req,
                                          qnex::action::SetConfigResponse*) {
  // An unset config reads as an empty message in protobuf, so its absence is passed on as null.
  // Without this, a request that merely forgot the config would pass as one with zero trigger
  // actions and overwrite the device's list.
  if (auto st = validateActionConfig(req.has_config() ? &req.config() : nullptr); !st) return DeviceCall::InvalidArgument(st.error());
  auto record = convertToVL2ActionConfig(req.config());
  if (!record) return DeviceCall::InvalidArgument(record.error());
  // The lambda borrows req and record by reference, so it must run before this call returns.
  return devices.Run(req.deviceid(), [&](const DeviceCall::Conn& conn) {
    return configCmdHandler.SetActionConfig(conn, req.deviceid(), *record);
  });
}

grpc::Status DefaultActionImpl::SetConfigMulti(const qnex::action::SetConfigMultiRequest& req,
                                               qnex::action::SetConfigMultiResponse* resp) {
  if (auto st = validateActionConfig(req.has_config() ? &req.config() : nullptr); !st) return DeviceCall::InvalidArgument(st.error());
  // Converted once; each device gets a copy with its own id in place of 0.
  auto record = convertToVL2ActionConfig(req.config());
  if (!record) return DeviceCall::InvalidArgument(record.error());
  // The one record is shared by the whole round; the per-device results end up in resp.
  return devices.Multi(req, resp, [&](const DeviceCall::ConnTable& conns) {
    return configCmdHandler.SetActionConfigMulti(conns, *record);
  });
}

}  // namespace relvane::gateway::service::action::impl
