/*
 * Answers the calls that read and write the system configuration, on one device or on several. A
 * write first checks and converts its message, so a missing or unconvertible config is refused
 * before a lock is taken or a device is called. Both kinds of write then lock the kSystem record
 * around the device command, while the read takes no lock here.
 */
#include "gateway/service/system/impl/system.h"

#include "gateway/service/system/impl/convert.h"
#include "util/log/log.h"

namespace relvane::gateway::service::system::impl {

namespace {

constexpr const char* kNoConfig = "Config should not be null";

grpc::Status NoConfig() {
  util::log::Error(kNoConfig);
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kNoConfig);
}

}  // namespace

SystemImpl& GetSystemImpl() {
  // Built on the first call, and only once even when several threads make that call together.
  static DefaultSystemImpl instance(proto::device::GetManager(), proto::command::config::GetConfigHandler(),
                                    GetRecordLocks());
  return instance;
}

grpc::Status DefaultSystemImpl::GetConfig(const qnex::system::GetConfigRequest& req,
                                          qnex::system::GetConfigResponse* resp) {
  auto rec = devices.Get(req.deviceid(), configCmdHandler, &proto::command::config::ConfigHandler::GetSystemConfig);
  if (!rec) return rec.error();
  *resp->mutable_config() = convertToSystemConfig(*rec);
  return grpc::Status::OK;
}

grpc::Status DefaultSystemImpl::SetConfig(const qnex::system::SetConfigRequest& req,
                                          qnex::system::SetConfigResponse*) {
  if (!req.has_config()) return NoConfig();
  auto rec = convertToVL2SystemConfig(req.config());
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  const auto id = req.deviceid();
  // The result stays in scope until Run has returned, so the lock covers the whole write; a failed
  // lock sends nothing.
  auto held = locks.Lock(id, RecordKind::kSystem);
  if (!held) return LockFailed(held.error());
  return devices.Run(id, configCmdHandler, &proto::command::config::ConfigHandler::SetSystemConfig, *rec);
}

grpc::Status DefaultSystemImpl::SetConfigMulti(const qnex::system::SetConfigMultiRequest& req,
                                               qnex::system::SetConfigMultiResponse* resp) {
  if (!req.has_config()) return NoConfig();
  auto rec = convertToVL2SystemConfig(req.config());
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  return devices.Multi(req, resp, [&](const DeviceCall::ConnTable& conns) {
    // Made inside the callback, so no lock is held until Multi has a connection table to hand
    // over; it must outlive the command below.
    LockEach writes(locks, {RecordKind::kSystem});
    return configCmdHandler.SetSystemConfigMulti(conns, *rec);
  });
}

}  // namespace relvane::gateway::service::system::impl
