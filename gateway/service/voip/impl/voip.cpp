#include "gateway/service/voip/impl/voip.h"

#include <unordered_set>

#include "gateway/service/voip/impl/convert.h"
#include "proto/command/config/config.h"
#include "gateway/service/multi.h"

namespace relvane::gateway::service::voip::impl {

namespace {
using proto::command::config::ConfigHandler;
}

VoipImpl& GetVoipImpl() {
  static DefaultVoipImpl instance(proto::device::GetManager(), proto::command::config::GetConfigHandler());
  return instance;
}

grpc::Status DefaultVoipImpl::GetConfig(const qnex::voip::GetConfigRequest& req, qnex::voip::GetConfigResponse* resp) {
  const std::uint32_t id = req.deviceid();
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  if (devMgr.IsVoipExSupported(id)) {
    auto rec = configCmdHandler.GetVoipConfigEx(*conn, id);
    if (!rec) return DeviceCall::Internal(rec.error());
    *resp->mutable_config() = convertFromVL2VoipConfigExt(*rec);
  } else {
    auto rec = configCmdHandler.GetVoipConfig(*conn, id);
    if (!rec) return DeviceCall::Internal(rec.error());
    *resp->mutable_config() = convertFromVL2VoipConfig(*rec);
  }
  return grpc::Status::OK;
}

grpc::Status DefaultVoipImpl::SetConfig(const qnex::voip::SetConfigRequest& req, qnex::voip::SetConfigResponse*) {
  if (auto st = validateVoipConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto recs = convertToVL2VoipRecords(req.config());
  if (!recs) return DeviceCall::InvalidArgument(recs.error());
  const std::uint32_t id = req.deviceid();
  return devices.Run(id, [&](const DeviceCall::Conn& conn) {
    if (devMgr.IsVoipExSupported(id)) return configCmdHandler.SetVoipConfigEx(conn, id, recs->Ext);
    return configCmdHandler.SetVoipConfig(conn, id, recs->Legacy);
  });
}

// The extended group is written first, then the legacy group, each group's
// entries in its own order. Unlike the other multi-device calls, a call
// where no device is connected ends with the multi-device status, not
// "No device found".
grpc::Status DefaultVoipImpl::SetConfigMulti(const qnex::voip::SetConfigMultiRequest& req,
                                             qnex::voip::SetConfigMultiResponse* resp) {
  if (auto st = validateVoipConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto recs = convertToVL2VoipRecords(req.config());
  if (!recs) return DeviceCall::InvalidArgument(recs.error());
  const auto ids = DeviceIDs(req.deviceids());
  auto* entries = resp->mutable_deviceerrors();
  auto [exIDs, legacyIDs] = devMgr.GetVoipExDevices(ids);

  auto writeGroup = [&](const std::vector<std::uint32_t>& group, auto&& write) {
    if (group.empty()) return;
    auto [conns, missing] = devMgr.GetConns(group);
    if (conns.empty()) {
      AddNotFound(entries, group);
      return;
    }
    AddNotFound(entries, missing);
    GetDeviceErrors(entries, write(conns));
  };
  writeGroup(exIDs, [&](const DeviceCall::ConnTable& conns) {
    return configCmdHandler.SetVoipConfigExMulti(conns, recs->Ext);
  });
  writeGroup(legacyIDs, [&](const DeviceCall::ConnTable& conns) {
    return configCmdHandler.SetVoipConfigMulti(conns, recs->Legacy);
  });

  // A device whose capability record cannot be had is in neither group: it
  // was not written, so it is not counted a success.
  std::unordered_set<std::uint32_t> grouped(exIDs.begin(), exIDs.end());
  grouped.insert(legacyIDs.begin(), legacyIDs.end());
  std::vector<std::uint32_t> unknown;
  for (auto id : ids) {
    if (!grouped.contains(id)) unknown.push_back(id);
  }
  AddNotFound(entries, unknown);
  return MakeMultiError(ids.size(), *entries);
}

}  // namespace relvane::gateway::service::voip::impl
