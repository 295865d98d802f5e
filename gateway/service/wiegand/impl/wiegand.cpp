/*
 * Serves the Wiegand calls by turning API requests into device records and back, and by exchanging
 * those records with the devices through the command handlers. The setters validate and convert
 * the request first, so a bad request is refused before a connection is looked up or anything is
 * sent. Changes to a parent's slave list run under that parent's record lock and touch the slave
 * registry after the parent has answered, so the registry follows what the device holds rather
 * than what was asked for.
 */
#include "gateway/service/wiegand/impl/wiegand.h"

#include "gateway/service/invalid.h"
#include "gateway/service/record_lock.h"
#include "gateway/service/wiegand/impl/convert.h"
#include "proto/command/config/config.h"
#include "proto/command/slave/slave.h"

namespace relvane::gateway::service::wiegand::impl {

namespace {

using proto::command::config::ConfigHandler;
using proto::command::slave::SlaveHandler;

}  // namespace

// The instance is built on the first call, and the language guarantees that concurrent first calls
// build it once. It keeps references to the manager and the handlers, so these must outlive it.
WiegandImpl& GetWiegandImpl() {
  static DefaultWiegandImpl instance(proto::device::GetManager(), proto::command::config::GetConfigHandler(),
                                     proto::command::slave::GetSlaveHandler());
  return instance;
}

grpc::Status DefaultWiegandImpl::GetConfig(const qnex::wiegand::GetConfigRequest& req,
                                           qnex::wiegand::GetConfigResponse* resp) {
  auto records = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetWiegandConfig);
  if (!records) return records.error();
  // Both records are needed to build one configuration. If they cannot be expressed in the API,
  // for instance because a format is longer than 256 bits, the call fails and resp stays
  // untouched.
  auto config = convertToWiegandConfig(*records->First, *records->Second);
  if (!config) return DeviceCall::InvalidArgument(config.error());
  *resp->mutable_config() = std::move(*config);
  return grpc::Status::OK;
}

grpc::Status DefaultWiegandImpl::SetConfig(const qnex::wiegand::SetConfigRequest& req,
                                           qnex::wiegand::SetConfigResponse*) {
  // Protobuf returns a default message for an unset field, so absence is passed on as null to keep
  // it distinct from an empty configuration.
  if (auto st = validateWiegandConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto recs = convertToVL2WiegandConfig(req.config());
  if (!recs) return DeviceCall::InvalidArgument(recs.error());
  return devices.Run(req.deviceid(), [&](const DeviceCall::Conn& conn) {
    const auto& [config, multi] = *recs;
    // The single-format form has no multi-format record; the handler is told so with a null
    // pointer.
    return configCmdHandler.SetWiegandConfig(conn, req.deviceid(), config, multi ? &*multi : nullptr);
  });
}

grpc::Status DefaultWiegandImpl::SetConfigMulti(const qnex::wiegand::SetConfigMultiRequest& req,
                                                qnex::wiegand::SetConfigMultiResponse* resp) {
  if (auto st = validateWiegandConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto recs = convertToVL2WiegandConfig(req.config());
  if (!recs) return DeviceCall::InvalidArgument(recs.error());
  const auto& [config, multi] = *recs;
  return devices.Multi(req, resp, configCmdHandler, &ConfigHandler::SetWiegandConfigMulti, config,
                       multi ? &*multi : nullptr);
}

grpc::Status DefaultWiegandImpl::SearchDevice(const qnex::wiegand::SearchDeviceRequest& req,
                                              qnex::wiegand::SearchDeviceResponse* resp) {
  auto ids = devices.Get(req.parentdeviceid(), slaveCmdHandler, &SlaveHandler::SearchWiegand);
  if (!ids) return ids.error();
  resp->mutable_wieganddeviceids()->Add(ids->begin(), ids->end());
  return grpc::Status::OK;
}

grpc::Status DefaultWiegandImpl::GetDevice(const qnex::wiegand::GetDeviceRequest& req,
                                           qnex::wiegand::GetDeviceResponse* resp) {
  const std::uint32_t parentID = req.parentdeviceid();
  auto conn = devices.Lookup(parentID);
  if (!conn) return conn.error();
  auto ids = slaveCmdHandler.GetWiegand(*conn, parentID);
  if (!ids) return DeviceCall::Internal(ids.error());
  // The list is collected aside and moved into resp at the end, so a read that fails halfway
  // leaves no partial list behind.
  qnex::wiegand::GetDeviceResponse out;
  for (auto id : *ids) {
    // The settings are addressed by the slave's own id but travel over the parent's connection.
    auto rec = configCmdHandler.GetWiegandDeviceConfig(*conn, id);
    if (!rec) return DeviceCall::Internal(rec.error());
    *out.add_deviceinfos() = convertToWiegandDevice(id, *rec);
  }
  *resp = std::move(out);
  return grpc::Status::OK;
}

// After a replace that failed somewhere between its delete and its add, the
// registry takes the list the parent reports now (a slave that another
// parent holds stays with that parent); when the parent cannot be read
// either, the registry stays as it was.
void DefaultWiegandImpl::FollowDevice(const DeviceCall::Conn& conn, std::uint32_t parentID) {
  auto held = slaveCmdHandler.GetWiegand(conn, parentID);
  if (!held) return;
  proto::device::ReplaceSlaves(devMgr, parentID, proto::device::SlaveKind::Wiegand, std::move(*held));
}

grpc::Status DefaultWiegandImpl::DeleteAllDevice(std::uint32_t parentID) {
  auto conn = devices.Lookup(parentID);
  if (!conn) return conn.error();
  auto held = GetRecordLocks().Lock(parentID, RecordKind::kWiegandSlaves);
  if (!held) return LockFailed(held.error());
  // An empty list is the new set of slaves, which removes them all. Nothing is added, so unlike
  // SetDevice this needs no claim.
  if (auto st = slaveCmdHandler.SetWiegand(*conn, parentID, {}); !st) {
    FollowDevice(*conn, parentID);
    return DeviceCall::Internal(st.error());
  }
  proto::device::ReplaceSlaves(devMgr, parentID, proto::device::SlaveKind::Wiegand, {});
  return grpc::Status::OK;
}

// Replaces the parent's whole slave list: a device left out of the request is dropped, and an
// empty request removes them all.
grpc::Status DefaultWiegandImpl::SetDevice(const qnex::wiegand::SetDeviceRequest& req,
                                           qnex::wiegand::SetDeviceResponse*) {
  const std::uint32_t parentID = req.parentdeviceid();
  if (req.deviceinfos().empty()) return DeleteAllDevice(parentID);
  if (auto st = validateWiegandDevice(req.deviceinfos()); !st) return DeviceCall::InvalidArgument(st.error());
  std::vector<proto::command::config::data::VL2WiegandDeviceConfig> configs;
  for (const auto& info : req.deviceinfos()) {
    auto rec = convertToDeviceConfig(info);
    if (!rec) return DeviceCall::InvalidArgument(rec.error());
    configs.push_back(*rec);
  }
  if (auto st = checkDevicesOnce(req.deviceinfos(), configs); !st) return DeviceCall::InvalidArgument(st.error());
  auto conn = devices.Lookup(parentID);
  if (!conn) return conn.error();

  std::vector<std::uint32_t> ids;
  ids.reserve(static_cast<std::size_t>(req.deviceinfos_size()));
  // Built in request order like configs, so ids[i] and configs[i] belong to the same device.
  for (const auto& info : req.deviceinfos()) ids.push_back(info.deviceid());

  // Taken before the claim, so that claim, device write and registry update form one step for
  // other holders of this lock.
  auto held = GetRecordLocks().Lock(parentID, RecordKind::kWiegandSlaves);
  if (!held) return LockFailed(held.error());
  // A slave another parent holds stays with it: nothing is sent.
  auto claim = devMgr.ClaimSlaves(parentID, ids);
  if (!claim) return SlaveHeld(claim.error());
  if (auto st = slaveCmdHandler.SetWiegand(*conn, parentID, ids); !st) {
    FollowDevice(*conn, parentID);
    return DeviceCall::Internal(st.error());
  }
  // The parent holds the new devices from here on, whatever their
  // configuration writes answer.
  proto::device::ReplaceSlaves(devMgr, parentID, proto::device::SlaveKind::Wiegand, ids);
  // Stops at the first failed write without undoing anything. With three devices and a failure on
  // the second, the first has its new settings, the third was not written, and all three stay
  // registered.
  for (std::size_t i = 0; i < configs.size(); ++i) {
    if (auto st = configCmdHandler.SetWiegandDeviceConfig(*conn, ids[i], configs[i]); !st)
      return DeviceCall::Internal(st.error());
  }
  return grpc::Status::OK;
}

}  // namespace relvane::gateway::service::wiegand::impl
