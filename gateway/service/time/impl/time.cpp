/*
 * Serves the device clock, the time zone with its synchronisation flag, and the daylight-saving
 * schedules. The clock and the schedules are replaced whole: the request is checked and converted
 * first, then sent through DeviceCall. The time zone and flag are only part of the system record,
 * so they go through updateTime, which reads the record, changes the two fields and writes it
 * back. Single and multi-device calls share that method, and it relies on its caller for the
 * record lock.
 */
#include "gateway/service/time/impl/time.h"

#include "gateway/service/checked.h"
#include "gateway/service/time/impl/convert.h"
#include "proto/command/multi/multi.h"
#include "util/log/log.h"

namespace relvane::gateway::service::time::impl {

using proto::command::config::ConfigHandler;
using proto::command::maintenance::DeviceHandler;

namespace {

constexpr const char* kNoConfig = "Config should not be null";

grpc::Status NoConfig() {
  util::log::Error(kNoConfig);
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kNoConfig);
}

// The device keeps a 32-bit clock: a later time is refused, not wrapped.
util::err::Result<std::uint32_t> DeviceClock(std::uint64_t gmt) { return Narrow<std::uint32_t>("GMTTime", gmt); }

}  // namespace

// The static is initialised once, even under concurrent first calls, and the service keeps
// references to the shared handlers and locks for the life of the process.
TimeImpl& GetTimeImpl() {
  static DefaultTimeImpl instance(proto::device::GetManager(), proto::command::maintenance::GetDeviceHandler(),
                                  proto::command::config::GetConfigHandler(), GetRecordLocks());
  return instance;
}

grpc::Status DefaultTimeImpl::Get(const qnex::time::GetRequest& req, qnex::time::GetResponse* resp) {
  auto t = devices.Get(req.deviceid(), deviceCmdHandler, &DeviceHandler::GetTime);
  if (!t) return t.error();
  resp->set_gmttime(*t);
  return grpc::Status::OK;
}

grpc::Status DefaultTimeImpl::Set(const qnex::time::SetRequest& req, qnex::time::SetResponse*) {
  // The range check comes before any device traffic: 4294967295 is the largest time accepted, and
  // 4294967296 is answered with an invalid-argument status.
  auto clock = DeviceClock(req.gmttime());
  if (!clock) return DeviceCall::InvalidArgument(clock.error());
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::SetTime, *clock);
}

grpc::Status DefaultTimeImpl::SetMulti(const qnex::time::SetMultiRequest& req, qnex::time::SetMultiResponse* resp) {
  // One check covers the whole request, so a time out of range is refused for all its devices at
  // once.
  auto clock = DeviceClock(req.gmttime());
  if (!clock) return DeviceCall::InvalidArgument(clock.error());
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::SetTimeMulti, *clock);
}

grpc::Status DefaultTimeImpl::GetConfig(const qnex::time::GetConfigRequest& req,
                                        qnex::time::GetConfigResponse* resp) {
  auto rec = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetSystemConfig);
  if (!rec) return rec.error();
  resp->mutable_config()->set_timezone(rec->TimeZone);
  // Only a stored 1 counts as on; any other byte is reported as off.
  resp->mutable_config()->set_syncwithserver(rec->SyncTime == 1);
  return grpc::Status::OK;
}

// Runs under the device's system record lock, which the caller holds.
util::err::Status DefaultTimeImpl::updateTime(const DeviceCall::Conn& conn, std::uint32_t deviceID,
                                              const qnex::time::TimeConfig& config) {
  auto rec = configCmdHandler.GetSystemConfig(conn, deviceID);
  if (!rec) return util::err::Fail(rec.error());
  const std::uint8_t sync = config.syncwithserver() ? 1 : 0;
  // The comparison uses the raw byte. If the device holds 2 and the request says off, 0 differs
  // from 2 and the record is written, although GetConfig already showed off. Equal values end here
  // without a write.
  if (rec->TimeZone == config.timezone() && rec->SyncTime == sync) return util::err::Ok();
  rec->TimeZone = config.timezone();
  rec->SyncTime = sync;
  // The record sent is the one just read with two fields changed, so the device's other system
  // settings survive.
  return configCmdHandler.SetSystemConfig(conn, deviceID, *rec);
}

grpc::Status DefaultTimeImpl::SetConfig(const qnex::time::SetConfigRequest& req, qnex::time::SetConfigResponse*) {
  if (!req.has_config()) return NoConfig();
  const auto id = req.deviceid();
  // The lock is taken before Run starts the read and stays in scope until Run has returned, so it
  // spans both the read and the write. If it cannot be taken, the device is not contacted.
  auto held = locks.Lock(id, RecordKind::kSystem);
  if (!held) return LockFailed(held.error());
  return devices.Run(id, [&](const DeviceCall::Conn& conn) { return updateTime(conn, id, req.config()); });
}

// Each device's read-modify-write runs as a task of its own, once that
// device's system record lock is held.
grpc::Status DefaultTimeImpl::SetConfigMulti(const qnex::time::SetConfigMultiRequest& req,
                                             qnex::time::SetConfigMultiResponse* resp) {
  if (!req.has_config()) return NoConfig();
  return devices.Multi(req, resp, [&](const DeviceCall::ConnTable& conns) {
    LockEach writes(locks, {RecordKind::kSystem});
    return proto::command::multi::FanOut(
        conns, proto::command::multi::Sequence([this, config = req.config()](const DeviceCall::Conn& conn,
                                                                              std::uint32_t id) {
          // The task reads its captured copy of the configuration, not a reference into the
          // request.
          return updateTime(conn, id, config);
        }));
  });
}

grpc::Status DefaultTimeImpl::GetDSTConfig(const qnex::time::GetDSTConfigRequest& req,
                                           qnex::time::GetDSTConfigResponse* resp) {
  auto rec = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetDSTConfig);
  if (!rec) return rec.error();
  *resp->mutable_config() = convertToDSTConfig(*rec);
  return grpc::Status::OK;
}

grpc::Status DefaultTimeImpl::SetDSTConfig(const qnex::time::SetDSTConfigRequest& req,
                                           qnex::time::SetDSTConfigResponse*) {
  // An unset config would otherwise read as a default message with no schedules, pass the check
  // and clear the device's schedules. Passing nullptr makes it an error instead.
  if (auto st = validateDSTConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto rec = convertToVL2DSTConfig(req.config());
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  return devices.Run(req.deviceid(), configCmdHandler, &ConfigHandler::SetDSTConfig, *rec);
}

grpc::Status DefaultTimeImpl::SetDSTConfigMulti(const qnex::time::SetDSTConfigMultiRequest& req,
                                                qnex::time::SetDSTConfigMultiResponse* resp) {
  if (auto st = validateDSTConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  // Converted once, so all the devices get the same record or, on a failure, none is contacted.
  auto rec = convertToVL2DSTConfig(req.config());
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  return devices.Multi(req, resp, configCmdHandler, &ConfigHandler::SetDSTConfigMulti, *rec);
}

}  // namespace relvane::gateway::service::time::impl
