#include "gateway/service/auth/impl/auth.h"

#include <vector>

#include "gateway/service/auth/impl/convert.h"
#include "gateway/service/multi.h"

namespace relvane::gateway::service::auth::impl {

using proto::command::config::ConfigHandler;

AuthImpl& GetAuthImpl() {
  static DefaultAuthImpl instance(proto::device::GetManager(), proto::command::config::GetConfigHandler());
  return instance;
}

grpc::Status DefaultAuthImpl::GetConfig(const qnex::auth::GetConfigRequest& req, qnex::auth::GetConfigResponse* resp) {
  const auto id = req.deviceid();
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  if (devMgr.IsExtendedAuthSupported(id)) {
    auto rec = configCmdHandler.GetAuthConfigEx(*conn, id);
    if (!rec) return DeviceCall::Internal(rec.error());
    *resp->mutable_config() = convertFromVL2AuthConfigEx(*rec);
  } else {
    auto rec = configCmdHandler.GetAuthConfig(*conn, id);
    if (!rec) return DeviceCall::Internal(rec.error());
    *resp->mutable_config() = convertFromVL2AuthConfig(*rec);
  }
  return grpc::Status::OK;
}

grpc::Status DefaultAuthImpl::SetConfig(const qnex::auth::SetConfigRequest& req, qnex::auth::SetConfigResponse*) {
  if (auto st = validateAuthConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto recs = convertToVL2AuthRecords(req.config());
  if (!recs) return DeviceCall::InvalidArgument(recs.error());
  const auto id = req.deviceid();
  return devices.Run(id, [&](const DeviceCall::Conn& conn) {
    if (devMgr.IsExtendedAuthSupported(id)) return configCmdHandler.SetAuthConfigEx(conn, id, recs->Ext);
    return configCmdHandler.SetAuthConfig(conn, id, recs->Plain);
  });
}

// Devices of the types that take the extended record get it, in one round,
// then every other device gets the plain record in a second round. A group
// with no connected device only adds its "Not found" entries: this call never
// answers "No device found".
grpc::Status DefaultAuthImpl::SetConfigMulti(const qnex::auth::SetConfigMultiRequest& req,
                                             qnex::auth::SetConfigMultiResponse* resp) {
  if (auto st = validateAuthConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto recs = convertToVL2AuthRecords(req.config());
  if (!recs) return DeviceCall::InvalidArgument(recs.error());
  const auto ids = DeviceIDs(req.deviceids());
  auto [extended, plain] = devMgr.GetR8(ids);
  auto* errors = resp->mutable_deviceerrors();
  auto round = [&](const std::vector<std::uint32_t>& group, auto&& write) {
    if (group.empty()) return;
    auto [conns, missing] = devMgr.GetConns(group);
    if (conns.empty()) {
      AddNotFound(errors, group);
      return;
    }
    AddNotFound(errors, missing);
    GetDeviceErrors(errors, write(conns));
  };
  round(extended, [&](const DeviceCall::ConnTable& conns) {
    return configCmdHandler.SetAuthConfigExMulti(conns, recs->Ext);
  });
  round(plain, [&](const DeviceCall::ConnTable& conns) {
    return configCmdHandler.SetAuthConfigMulti(conns, recs->Plain);
  });
  return MakeMultiError(ids.size(), *errors);
}

}  // namespace relvane::gateway::service::auth::impl
