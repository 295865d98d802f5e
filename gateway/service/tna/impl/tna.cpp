#include "gateway/service/tna/impl/tna.h"

#include <optional>

#include "gateway/service/tna/impl/convert.h"
#include "proto/command/config/config.h"
#include "proto/command/event/event.h"
#include "util/log/log.h"

namespace relvane::gateway::service::tna::impl {

using proto::command::config::ConfigHandler;
using proto::command::event::EventHandler;

namespace {

// A write without settings would send an all-zero record and wipe the
// device's attendance settings: it is refused before any device is looked up.
grpc::Status validateConfig(bool hasConfig) {
  if (hasConfig) return grpc::Status::OK;
  constexpr const char* text = "Config should not be null";
  util::log::Error(text);
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text);
}

}  // namespace

TNAImpl& GetTNAImpl() {
  static DefaultTNAImpl instance(proto::device::GetManager(), proto::command::config::GetConfigHandler(),
                                 proto::command::event::GetEventHandler());
  return instance;
}

grpc::Status DefaultTNAImpl::GetConfig(const qnex::tna::GetConfigRequest& req, qnex::tna::GetConfigResponse* resp) {
  auto config = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetTNAConfig);
  if (!config) return config.error();
  *resp->mutable_config() = convertToTNAConfig(*config);
  return grpc::Status::OK;
}

grpc::Status DefaultTNAImpl::SetConfig(const qnex::tna::SetConfigRequest& req, qnex::tna::SetConfigResponse*) {
  if (auto st = validateConfig(req.has_config()); !st.ok()) return st;
  auto config = convertToVL2TNAConfig(req.config());
  if (!config) return DeviceCall::InvalidArgument(config.error());
  return devices.Run(req.deviceid(), configCmdHandler, &ConfigHandler::SetTNAConfig, *config);
}

grpc::Status DefaultTNAImpl::SetConfigMulti(const qnex::tna::SetConfigMultiRequest& req,
                                            qnex::tna::SetConfigMultiResponse* resp) {
  if (auto st = validateConfig(req.has_config()); !st.ok()) return st;
  auto config = convertToVL2TNAConfig(req.config());
  if (!config) return DeviceCall::InvalidArgument(config.error());
  return devices.Multi(req, resp, configCmdHandler, &ConfigHandler::SetTNAConfigMulti, *config);
}

// The filter works as a filter of the event log read: each condition that
// is set must hold (a time of 0 sets no bound, an empty list takes any
// value), a user id is compared as the log's id field holds it, and a key
// of 0 takes any key. The maximum counts the entries that pass.
grpc::Status DefaultTNAImpl::GetTNALog(const qnex::tna::GetTNALogRequest& req, qnex::tna::GetTNALogResponse* resp) {
  std::optional<TNAFilter> filter;
  if (req.has_filter()) {
    auto f = convertToTNAFilter(req.filter());
    if (!f) return DeviceCall::InvalidArgument(f.error());
    filter = std::move(*f);
  }
  auto events = devices.Get(req.deviceid(), [&](const DeviceCall::Conn& conn) {
    if (!filter) return eventCmdHandler.GetTNALog(conn, req.deviceid(), req.starteventid(), req.maxnumoflog());
    return eventCmdHandler.GetTNALogWhere(conn, req.deviceid(), req.starteventid(), req.maxnumoflog(),
                                          [&](const proto::command::event::data::VL2TNAEvent& e) {
                                            return filter->Matches(e);
                                          });
  });
  if (!events) return events.error();
  for (const auto& e : *events) *resp->add_tnaevents() = convertToTNAEvent(e);
  return grpc::Status::OK;
}

grpc::Status DefaultTNAImpl::GetJobCodeLog(const qnex::tna::GetJobCodeLogRequest& req,
                                           qnex::tna::GetJobCodeLogResponse* resp) {
  auto events = devices.Get(req.deviceid(), eventCmdHandler, &EventHandler::GetJobCodeLog, req.starteventid(),
                            req.maxnumoflog());
  if (!events) return events.error();
  for (const auto& e : *events) *resp->add_jobcodeevents() = convertToJobCodeEvent(e);
  return grpc::Status::OK;
}

}  // namespace relvane::gateway::service::tna::impl
