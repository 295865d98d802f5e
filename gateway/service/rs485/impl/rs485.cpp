#include "gateway/service/rs485/impl/rs485.h"


#include "gateway/service/checked.h"
#include "gateway/service/convert/cap/cap.h"
#include "gateway/service/invalid.h"
#include "gateway/service/record_lock.h"
#include "gateway/service/rs485/impl/convert.h"
#include "proto/command/multi/multi.h"
#include "proto/command/slave/slave.h"

namespace relvane::gateway::service::rs485::impl {

namespace {

using proto::command::config::ConfigHandler;
namespace cap = convert::cap;

}  // namespace

RS485Impl& GetRS485Impl() {
  static DefaultSetConfigHandler setConfig(proto::command::config::GetConfigHandler());
  static DefaultRS485Impl instance(proto::device::GetManager(), proto::command::config::GetConfigHandler(),
                                   proto::command::slave::GetSlaveHandler(), setConfig);
  return instance;
}

// A type without a row in the capability table gets the legacy commands,
// which every other model takes.
std::expected<bool, grpc::Status> DefaultRS485Impl::UsesExtendedSlaves(const DeviceCall::Conn& conn,
                                                                      std::uint32_t parentID) {
  auto info = devMgr.GetInfo(conn);
  if (!info || info->Info.ID != parentID)
    return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, "Cannot find info"));
  // A type number beyond the table's has no row either.
  const auto type = Narrow<std::int32_t>("device type", info->Info.Type);
  if (!type) return false;
  auto row = cap::GetRow(*type);
  return row && row->Has(cap::kRS485Ext);
}

grpc::Status DefaultRS485Impl::SearchDevice(const qnex::rs485::SearchDeviceRequest& req,
                                            qnex::rs485::SearchDeviceResponse* resp) {
  const std::uint32_t id = req.deviceid();
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  auto extended = UsesExtendedSlaves(*conn, id);
  if (!extended) return extended.error();
  if (*extended) {
    auto found = slaveCmdHandler.SearchRS485Ex(*conn, id);
    if (!found) return DeviceCall::Internal(found.error());
    for (const auto& e : *found) *resp->add_slaveinfos() = convertFromSlaveEx(e, kNoChannel);
  } else {
    auto found = slaveCmdHandler.SearchRS485(*conn, id);
    if (!found) return DeviceCall::Internal(found.error());
    for (const auto& e : *found) *resp->add_slaveinfos() = convertFromSlave(e, kNoChannel);
  }
  return grpc::Status::OK;
}

grpc::Status DefaultRS485Impl::GetDevice(const qnex::rs485::GetDeviceRequest& req,
                                         qnex::rs485::GetDeviceResponse* resp) {
  auto records = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetRS485Config);
  if (!records) return records.error();
  for (auto& s : convertToSlaves(*records)) *resp->add_slaveinfos() = std::move(s);
  return grpc::Status::OK;
}

// Every slave of the request is registered, whatever its flags, once the
// parent has taken the list; the list replaces the parent's RS-485 slaves.
grpc::Status DefaultRS485Impl::SetDevice(const qnex::rs485::SetDeviceRequest& req, qnex::rs485::SetDeviceResponse*) {
  // Both forms before any device is looked up: the request fits both or is
  // refused.
  auto legacy = convertSlaveInfoToVL2Slave(req.slaveinfos());
  if (!legacy) return DeviceCall::InvalidArgument(legacy.error());
  auto ex = convertSlaveInfoToVL2SlaveEx(req.slaveinfos());
  if (!ex) return DeviceCall::InvalidArgument(ex.error());
  if (auto st = checkSlavesOnce(*legacy, *ex); !st) return DeviceCall::InvalidArgument(st.error());
  const std::uint32_t id = req.deviceid();
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  auto extended = UsesExtendedSlaves(*conn, id);
  if (!extended) return extended.error();

  std::vector<std::uint32_t> ids;
  ids.reserve(static_cast<std::size_t>(req.slaveinfos_size()));
  for (const auto& s : req.slaveinfos()) ids.push_back(s.deviceid());

  // The slave list is part of the RS-485 record that SetConfig reads and
  // writes back whole: the two take turns, and so do two changes of the
  // list with their registry updates.
  auto held = GetRecordLocks().Lock(id, RecordKind::kRS485);
  if (!held) return LockFailed(held.error());
  // A slave another parent holds stays with it: nothing is sent.
  auto claim = devMgr.ClaimSlaves(id, ids);
  if (!claim) return SlaveHeld(claim.error());
  auto st = *extended ? slaveCmdHandler.SetRS485Ex(*conn, id, *ex) : slaveCmdHandler.SetRS485(*conn, id, *legacy);
  if (!st) return DeviceCall::Internal(st.error());
  proto::device::ReplaceSlaves(devMgr, id, proto::device::SlaveKind::RS485, std::move(ids));
  return grpc::Status::OK;
}

grpc::Status DefaultRS485Impl::GetConfig(const qnex::rs485::GetConfigRequest& req,
                                         qnex::rs485::GetConfigResponse* resp) {
  auto records = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetRS485Config);
  if (!records) return records.error();
  *resp->mutable_config() = convertToConfig(*records);
  return grpc::Status::OK;
}

// The channel count a device takes follows the read (a refused count answers
// Internal); a value that no record field holds is refused before.
grpc::Status DefaultRS485Impl::SetConfig(const qnex::rs485::SetConfigRequest& req, qnex::rs485::SetConfigResponse*) {
  if (req.has_config())
    if (auto st = checkConfigFields(req.config()); !st) return DeviceCall::InvalidArgument(st.error());
  // Read, change and write back under the record's lock, so no other write
  // of the record lands in between and gets undone.
  auto held = GetRecordLocks().Lock(req.deviceid(), RecordKind::kRS485);
  if (!held) return LockFailed(held.error());
  return devices.Run(req.deviceid(), [&](const DeviceCall::Conn& conn) {
    return setConfigHandler.SetConfig(conn, req.deviceid(), req.has_config() ? &req.config() : nullptr);
  });
}

// Each device validates the request against its own record kind, in a task
// of its own (read, then write).
grpc::Status DefaultRS485Impl::SetConfigMulti(const qnex::rs485::SetConfigMultiRequest& req,
                                              qnex::rs485::SetConfigMultiResponse* resp) {
  const qnex::rs485::RS485Config* config = req.has_config() ? &req.config() : nullptr;
  if (config)
    if (auto st = checkConfigFields(*config); !st) return DeviceCall::InvalidArgument(st.error());
  return devices.Multi(req, resp, [&](const DeviceCall::ConnTable& conns) {
    LockEach writes(GetRecordLocks(), {RecordKind::kRS485});
    return proto::command::multi::FanOut(
        conns, proto::command::multi::Sequence([this, config](const DeviceCall::Conn& conn, std::uint32_t id) {
          return setConfigHandler.SetConfig(conn, id, config);
        }));
  });
}

}  // namespace relvane::gateway::service::rs485::impl
