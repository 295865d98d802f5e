/*
 * Serves the thermal settings and temperature log calls by converting messages and handing the
 * device exchange to the DeviceCall helper. Both setters follow one path: check presence, convert,
 * then send. A request refused in the first two steps never reaches a device. The getters go the
 * other way, fetching first and converting only after a successful reply.
 */
#include "gateway/service/thermal/impl/thermal.h"

#include "gateway/service/thermal/impl/convert.h"
#include "proto/command/config/config.h"
#include "proto/command/event/event.h"

namespace relvane::gateway::service::thermal::impl {

using proto::command::config::ConfigHandler;
using proto::command::event::EventHandler;

// The function-local static is built once even when several threads make the first call together.
ThermalImpl& GetThermalImpl() {
  static DefaultThermalImpl instance(proto::device::GetManager(), proto::command::config::GetConfigHandler(),
                                     proto::command::event::GetEventHandler());
  return instance;
}

grpc::Status DefaultThermalImpl::GetConfig(const qnex::thermal::GetConfigRequest& req,
                                           qnex::thermal::GetConfigResponse* resp) {
  // One call fetches both records as optionals, First for the face and Second for the camera. Only
  // a failed call returns an error; a missing face record, like a missing camera record, is
  // replaced by a value-initialised one.
  auto configs = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetThermalConfig);
  if (!configs) return configs.error();
  // A reply without the camera record reads it as all zero.
  *resp->mutable_config() =
      convertToThermalConfig(configs->First.value_or(data::VL2FaceConfigExt{}),
                             configs->Second.value_or(data::VL2ThermalCameraConfig{}));
  return grpc::Status::OK;
}

grpc::Status DefaultThermalImpl::SetConfig(const qnex::thermal::SetConfigRequest& req,
                                           qnex::thermal::SetConfigResponse*) {
  // req.config() on an unset field gives a default message, not null, so absence is passed on
  // explicitly as nullptr to get its own error text.
  if (auto st = validateThermalConfig(req.has_config() ? &req.config() : nullptr); !st) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.error().Text());
  }
  auto recs = convertToVL2ThermalConfig(req.config());
  if (!recs) return DeviceCall::InvalidArgument(recs.error());
  return devices.Run(req.deviceid(), configCmdHandler, &ConfigHandler::SetThermalConfig, recs->Face, recs->Camera);
}

grpc::Status DefaultThermalImpl::SetConfigMulti(const qnex::thermal::SetConfigMultiRequest& req,
                                                qnex::thermal::SetConfigMultiResponse* resp) {
  if (auto st = validateThermalConfig(req.has_config() ? &req.config() : nullptr); !st) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.error().Text());
  }
  // The conversion runs once, and the same two records go to all the devices of the request.
  auto recs = convertToVL2ThermalConfig(req.config());
  if (!recs) return DeviceCall::InvalidArgument(recs.error());
  return devices.Multi(req, resp, configCmdHandler, &ConfigHandler::SetThermalConfigMulti, recs->Face, recs->Camera);
}

grpc::Status DefaultThermalImpl::GetTemperatureLog(const qnex::thermal::GetTemperatureLogRequest& req,
                                                   qnex::thermal::GetTemperatureLogResponse* resp) {
  auto events = devices.Get(req.deviceid(), eventCmdHandler, &EventHandler::GetTemperatureLog, req.starteventid(),
                            req.maxnumoflog());
  if (!events) return events.error();
  // Entries are added in the order in which the handler returned them.
  for (const auto& e : *events) *resp->add_temperatureevents() = convertToTempEvent(e);
  return grpc::Status::OK;
}

}  // namespace relvane::gateway::service::thermal::impl
