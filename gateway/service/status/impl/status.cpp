/*
 * Serves the status-signal calls by linking message conversion to the device commands. A read
 * fetches the record and converts it; a write validates the message, builds a complete record and
 * only then contacts devices, so a refused config changes nothing on them.
 */
#include "gateway/service/status/impl/status.h"

#include "gateway/service/status/impl/convert.h"

namespace relvane::gateway::service::status::impl {

using proto::command::config::ConfigHandler;

StatusImpl& GetStatusImpl() {
  static DefaultStatusImpl instance(proto::device::GetManager(), proto::command::config::GetConfigHandler());
  return instance;
}

grpc::Status DefaultStatusImpl::GetConfig(const qnex::status::GetConfigRequest& req,
                                          qnex::status::GetConfigResponse* resp) {
  auto rec = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetStatusConfig);
  if (!rec) return rec.error();
  *resp->mutable_config() = convertToStatusConfig(*rec);
  return grpc::Status::OK;
}

grpc::Status DefaultStatusImpl::SetConfig(const qnex::status::SetConfigRequest& req,
                                          qnex::status::SetConfigResponse*) {
  // An absent config must become null here, because req.config() would return an empty default
  // message that passes validation.
  if (auto st = validateStatusConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto rec = convertToVL2StatusConfig(req.config());
  // Validation has passed by now, so what typically fails here is a value too large for its record
  // field.
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  return devices.Run(req.deviceid(), configCmdHandler, &ConfigHandler::SetStatusConfig, *rec);
}

grpc::Status DefaultStatusImpl::SetConfigMulti(const qnex::status::SetConfigMultiRequest& req,
                                               qnex::status::SetConfigMultiResponse* resp) {
  if (auto st = validateStatusConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto rec = convertToVL2StatusConfig(req.config());
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  // The record is built once and the same one serves every device in the request.
  return devices.Multi(req, resp, configCmdHandler, &ConfigHandler::SetStatusConfigMulti, *rec);
}

}  // namespace relvane::gateway::service::status::impl
