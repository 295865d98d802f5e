/*
 * Reads and writes the authentication configuration, which devices hold in either a plain or an
 * extended record. The single-device calls find the link, ask on it whether the extended record is
 * supported, and then use the matching handler call on the same link. The write calls validate the
 * message and build both records before any device is looked up. The multi-device call sorts the
 * devices by record form and merges the results of both rounds into one error list.
 */
#include "gateway/service/auth/impl/auth.h"

#include <vector>

#include "gateway/service/auth/impl/convert.h"
#include "gateway/service/multi.h"

namespace relvane::gateway::service::auth::impl {

using proto::command::config::ConfigHandler;
using Capabilities = proto::command::maintenance::data::VL2DeviceCapabilities;

AuthImpl& GetAuthImpl() {
  static DefaultAuthImpl instance(proto::device::GetManager(), proto::command::config::GetConfigHandler());
  return instance;
}

grpc::Status DefaultAuthImpl::GetConfig(const qnex::auth::GetConfigRequest& req, qnex::auth::GetConfigResponse* resp) {
  const auto id = req.deviceid();
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  // The answer decides which record is read. Failing to get it ends the call, since neither form
  // could be chosen with certainty.
  auto extended = devices.Supports(*conn, id, &Capabilities::ExtendedAuthSupported);
  if (!extended) return extended.error();
  if (*extended) {
    auto rec = configCmdHandler.GetAuthConfigEx(*conn, id);
    // Lookup and Supports hand back errors that can be returned as they are; a handler error still
    // has to be turned into a gRPC status.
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
  // Both forms are prepared because the device's form is not yet known. A configuration that fails
  // this conversion is therefore refused before any link is used.
  auto recs = convertToVL2AuthRecords(req.config());
  if (!recs) return DeviceCall::InvalidArgument(recs.error());
  const auto id = req.deviceid();
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  auto extended = devices.Supports(*conn, id, &Capabilities::ExtendedAuthSupported);
  if (!extended) return extended.error();
  return DeviceCall::StatusOf(*extended ? configCmdHandler.SetAuthConfigEx(*conn, id, recs->Ext)
                                        : configCmdHandler.SetAuthConfig(*conn, id, recs->Plain));
}

// Devices of the types that take the extended record get it, in one round,
// then every other device gets the plain record in a second round, each on
// the link its type was read from. The ids without a link get "Not found"
// entries between the two: this call never answers "No device found".
grpc::Status DefaultAuthImpl::SetConfigMulti(const qnex::auth::SetConfigMultiRequest& req,
                                             qnex::auth::SetConfigMultiResponse* resp) {
  if (auto st = validateAuthConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto recs = convertToVL2AuthRecords(req.config());
  if (!recs) return DeviceCall::InvalidArgument(recs.error());
  const auto ids = DeviceIDs(req.deviceids());
  auto split = devices.SplitR8(ids);
  auto* errors = resp->mutable_deviceerrors();
  // An empty group is skipped, so the handler is not called for a round without devices. Both
  // rounds and the not-found entries append to the same list.
  if (!split.yes.empty()) GetDeviceErrors(errors, configCmdHandler.SetAuthConfigExMulti(split.yes, recs->Ext));
  AddNotFound(errors, split.missing);
  if (!split.no.empty()) GetDeviceErrors(errors, configCmdHandler.SetAuthConfigMulti(split.no, recs->Plain));
  // The overall status is worked out from the number of requested ids and the collected entries,
  // so it must come after both rounds.
  return MakeMultiError(ids.size(), *errors);
}

}  // namespace relvane::gateway::service::auth::impl
