#include "gateway/service/voip/impl/voip.h"

#include <unordered_set>
#include <vector>

#include "gateway/service/voip/impl/convert.h"
#include "proto/command/config/config.h"
#include "gateway/service/multi.h"

namespace relvane::gateway::service::voip::impl {

namespace {
using proto::command::config::ConfigHandler;
using Capabilities = proto::command::maintenance::data::VL2DeviceCapabilities;
}

VoipImpl& GetVoipImpl() {
  static DefaultVoipImpl instance(proto::device::GetManager(), proto::command::config::GetConfigHandler());
  return instance;
}

grpc::Status DefaultVoipImpl::GetConfig(const qnex::voip::GetConfigRequest& req, qnex::voip::GetConfigResponse* resp) {
  const std::uint32_t id = req.deviceid();
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  auto extended = devices.Supports(*conn, id, &Capabilities::VoipExSupported);
  if (!extended) return extended.error();
  if (*extended) {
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
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  auto extended = devices.Supports(*conn, id, &Capabilities::VoipExSupported);
  if (!extended) return extended.error();
  return DeviceCall::StatusOf(*extended ? configCmdHandler.SetVoipConfigEx(*conn, id, recs->Ext)
                                        : configCmdHandler.SetVoipConfig(*conn, id, recs->Legacy));
}

// The devices are looked up once and each asked for its capability record
// on that link; the extended group is written first, then the legacy group,
// each group's entries in its own order, then the entries of the devices
// whose question got no answer, then "Not found" for those in neither group
// (no record, or no link), in request order. Unlike the other multi-device
// calls, a call where no device is connected ends with the multi-device
// status, not "No device found".
grpc::Status DefaultVoipImpl::SetConfigMulti(const qnex::voip::SetConfigMultiRequest& req,
                                             qnex::voip::SetConfigMultiResponse* resp) {
  if (auto st = validateVoipConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto recs = convertToVL2VoipRecords(req.config());
  if (!recs) return DeviceCall::InvalidArgument(recs.error());
  const auto ids = DeviceIDs(req.deviceids());
  auto* entries = resp->mutable_deviceerrors();
  auto split = devices.SplitBy(ids, &Capabilities::VoipExSupported);
  if (!split.yes.empty()) GetDeviceErrors(entries, configCmdHandler.SetVoipConfigExMulti(split.yes, recs->Ext));
  if (!split.no.empty()) GetDeviceErrors(entries, configCmdHandler.SetVoipConfigMulti(split.no, recs->Legacy));
  // A device whose capability question got no answer was not written: its
  // entry is that failure.
  GetDeviceErrors(entries, split.failed);
  // Nor was a device that answered without a record: which record it takes
  // is not known, so it gets neither and counts as not found.
  std::unordered_set<std::uint32_t> neither(split.noRecord.begin(), split.noRecord.end());
  neither.insert(split.missing.begin(), split.missing.end());
  std::vector<std::uint32_t> notFound;
  for (auto id : ids) {
    if (neither.contains(id)) notFound.push_back(id);
  }
  AddNotFound(entries, notFound);
  return MakeMultiError(ids.size(), *entries);
}

}  // namespace relvane::gateway::service::voip::impl
