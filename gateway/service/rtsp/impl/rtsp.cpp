/*
 * Reads a device's RTSP configuration into an API message and writes an API configuration to one
 * device or to several. Both writes start with the same two steps, validation and then conversion
 * to the device record, and a failure in either is answered as an invalid argument before the
 * device call is made. The reading path converts the other way and can fail only in the device
 * call.
 */
#include "gateway/service/rtsp/impl/rtsp.h"

#include "gateway/service/rtsp/impl/convert.h"
#include "proto/command/config/config.h"

namespace relvane::gateway::service::rtsp::impl {

namespace {
using proto::command::config::ConfigHandler;
}

RtspImpl& GetRtspImpl() {
  static DefaultRtspImpl instance(proto::device::GetManager(), proto::command::config::GetConfigHandler());
  return instance;
}

grpc::Status DefaultRtspImpl::GetConfig(const qnex::rtsp::GetConfigRequest& req, qnex::rtsp::GetConfigResponse* resp) {
  auto rec = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetRtspConfig);
  if (!rec) return rec.error();
  *resp->mutable_config() = convertToRtspConfig(*rec);
  return grpc::Status::OK;
}

grpc::Status DefaultRtspImpl::SetConfig(const qnex::rtsp::SetConfigRequest& req, qnex::rtsp::SetConfigResponse*) {
  // An absent config is passed as null so the validator can tell it from a config left at its
  // defaults; req.config() alone would return the default message in both cases.
  if (auto st = validateRtspConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto rec = convertToVL2RtspConfig(req.config());
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  return devices.Run(req.deviceid(), configCmdHandler, &ConfigHandler::SetRtspConfig, *rec);
}

grpc::Status DefaultRtspImpl::SetConfigMulti(const qnex::rtsp::SetConfigMultiRequest& req,
                                             qnex::rtsp::SetConfigMultiResponse* resp) {
  if (auto st = validateRtspConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto rec = convertToVL2RtspConfig(req.config());
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  return devices.Multi(req, resp, configCmdHandler, &ConfigHandler::SetRtspConfigMulti, *rec);
}

}  // namespace relvane::gateway::service::rtsp::impl
