#include "gateway/service/device/impl/device.h"

#include <vector>

#include "gateway/service/payload.h"
#include "gateway/service/record_lock.h"
#include "proto/command/config/config.h"
#include "proto/command/conn/conn.h"

namespace relvane::gateway::service::device::impl {

namespace {

using proto::command::conn::ConnHandler;
using proto::command::maintenance::DeviceHandler;

// What each reset clears on a device: the configuration records (the IP
// records only with the network), and with the database its users and its
// list of Wiegand devices. A reset holds the locks of all of them, so a
// read-modify-write of any of them lands wholly before or wholly after it
// and never writes back what the reset cleared. It also holds the Wiegand
// list's lock without the database: the list names the slaves whose records
// the reset clears, and holding it keeps the list still from the reset's
// reading of it to its end (the RS-485 record, the other list, is always
// held).
std::vector<RecordKind> ResetKinds(bool withNetwork, bool withDB) {
  std::vector<RecordKind> kinds{RecordKind::kSystem, RecordKind::kRS485, RecordKind::kFinger,
                                RecordKind::kWiegandSlaves};
  if (withNetwork) kinds.push_back(RecordKind::kIP);
  if (withDB) kinds.push_back(RecordKind::kUser);
  return kinds;
}
const std::vector<RecordKind> kFactoryResetKinds(proto::command::lock::kAllKinds.begin(),
                                                 proto::command::lock::kAllKinds.end());
const std::vector<RecordKind> kClearDBKinds{RecordKind::kUser, RecordKind::kRS485, RecordKind::kWiegandSlaves};

// The slave devices registered behind a parent: their records live on the
// parent, and its reset clears them too.
std::vector<std::uint32_t> SlavesOf(proto::device::DeviceManager& devMgr, std::uint32_t parentID) {
  std::vector<std::uint32_t> out;
  for (const auto& s : devMgr.GetSlave({parentID})) {
    out.insert(out.end(), s.RS485SlaveIDs.begin(), s.RS485SlaveIDs.end());
    out.insert(out.end(), s.WiegandSlaveIDs.begin(), s.WiegandSlaveIDs.end());
  }
  return out;
}

// How often a reset takes its locks again because the parent's slaves
// changed while it waited for them, before it reports the device busy.
constexpr int kMaxResetLockTries = 4;

// The locks of a reset of one device: the kinds on the device and on its
// slaves, as one request. The slave list is read again once they are held:
// the parent's list locks are among them, so the list no longer changes; a
// list that changed while the reset waited means the locks are taken again
// for the new one.
util::err::Result<Held> LockReset(proto::device::DeviceManager& devMgr, std::uint32_t deviceID,
                                  const std::vector<RecordKind>& kinds) {
  for (int tries = 1;; ++tries) {
    auto ids = SlavesOf(devMgr, deviceID);
    ids.push_back(deviceID);
    auto held = GetRecordLocks().Lock(proto::command::lock::KeysOf(ids, kinds));
    if (!held) return held;
    auto now = SlavesOf(devMgr, deviceID);
    now.push_back(deviceID);
    if (now == ids) return held;
    if (tries == kMaxResetLockTries) return util::err::Fail(proto::command::lock::BusyError(deviceID));
  }
}

// The same for each device of a fan-out.
LockEach LockEachReset(proto::device::DeviceManager& devMgr, const std::vector<RecordKind>& kinds) {
  return LockEach(GetRecordLocks(), kinds, [&devMgr](std::uint32_t id) { return SlavesOf(devMgr, id); });
}

}  // namespace

DeviceImpl& GetDeviceImpl() {
  static DefaultDeviceImpl instance(proto::device::GetManager(), proto::command::conn::GetConnHandler(),
                                    proto::command::maintenance::GetDeviceHandler(),
                                    proto::command::config::GetConfigHandler());
  return instance;
}

grpc::Status DefaultDeviceImpl::DeleteRootCA(const qnex::device::DeleteRootCARequest& req,
                                             qnex::device::DeleteRootCAResponse*) {
  return devices.Run(req.deviceid(), connCmdHandler, &ConnHandler::DelRootCA);
}

grpc::Status DefaultDeviceImpl::Lock(const qnex::device::LockRequest& req, qnex::device::LockResponse*) {
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::LockDevice);
}

grpc::Status DefaultDeviceImpl::LockMulti(const qnex::device::LockMultiRequest& req,
                                          qnex::device::LockMultiResponse* resp) {
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::LockDeviceMulti);
}

grpc::Status DefaultDeviceImpl::Unlock(const qnex::device::UnlockRequest& req, qnex::device::UnlockResponse*) {
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::UnlockDevice);
}

grpc::Status DefaultDeviceImpl::UnlockMulti(const qnex::device::UnlockMultiRequest& req,
                                            qnex::device::UnlockMultiResponse* resp) {
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::UnlockDeviceMulti);
}

grpc::Status DefaultDeviceImpl::Reboot(const qnex::device::RebootRequest& req, qnex::device::RebootResponse*) {
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::Reboot);
}

grpc::Status DefaultDeviceImpl::RebootMulti(const qnex::device::RebootMultiRequest& req,
                                            qnex::device::RebootMultiResponse* resp) {
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::RebootMulti);
}

grpc::Status DefaultDeviceImpl::FactoryReset(const qnex::device::FactoryResetRequest& req,
                                             qnex::device::FactoryResetResponse*) {
  auto held = LockReset(devMgr, req.deviceid(), kFactoryResetKinds);
  if (!held) return LockFailed(held.error());
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::FactoryReset);
}

grpc::Status DefaultDeviceImpl::FactoryResetMulti(const qnex::device::FactoryResetMultiRequest& req,
                                                  qnex::device::FactoryResetMultiResponse* resp) {
  auto writes = LockEachReset(devMgr, kFactoryResetKinds);
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::FactoryResetMulti);
}

grpc::Status DefaultDeviceImpl::ClearDB(const qnex::device::ClearDBRequest& req, qnex::device::ClearDBResponse*) {
  auto held = LockReset(devMgr, req.deviceid(), kClearDBKinds);
  if (!held) return LockFailed(held.error());
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::ClearDB);
}

grpc::Status DefaultDeviceImpl::ClearDBMulti(const qnex::device::ClearDBMultiRequest& req,
                                             qnex::device::ClearDBMultiResponse* resp) {
  auto writes = LockEachReset(devMgr, kClearDBKinds);
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::ClearDBMulti);
}

grpc::Status DefaultDeviceImpl::ResetConfig(const qnex::device::ResetConfigRequest& req,
                                            qnex::device::ResetConfigResponse*) {
  auto held = LockReset(devMgr, req.deviceid(), ResetKinds(req.withnetwork(), req.withdb()));
  if (!held) return LockFailed(held.error());
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::ResetConfig, req.withnetwork(), req.withdb());
}

grpc::Status DefaultDeviceImpl::ResetConfigMulti(const qnex::device::ResetConfigMultiRequest& req,
                                                 qnex::device::ResetConfigMultiResponse* resp) {
  auto writes = LockEachReset(devMgr, ResetKinds(req.withnetwork(), req.withdb()));
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::ResetConfigMulti, req.withnetwork(),
                       req.withdb());
}

// The image goes to the links as the request holds it, made into a payload
// once per call and shared by every device's request (see
// gateway/service/payload.h): a view of the request where the call keeps
// it, one copy otherwise.
grpc::Status DefaultDeviceImpl::UpgradeFirmware(const qnex::device::UpgradeFirmwareRequest& req,
                                                qnex::device::UpgradeFirmwareResponse*) {
  return devices.Run(req.deviceid(), [&](const proto::device::Conn& conn) {
    return deviceCmdHandler.UpgradeFirmware(conn, req.deviceid(), PayloadOf(req, req.firmwaredata()));
  });
}

grpc::Status DefaultDeviceImpl::UpgradeFirmwareMulti(const qnex::device::UpgradeFirmwareMultiRequest& req,
                                                     qnex::device::UpgradeFirmwareMultiResponse* resp) {
  return devices.Multi(req, resp, [&](const proto::device::ConnTable& conns) {
    return deviceCmdHandler.UpgradeFirmwareMulti(conns, PayloadOf(req, req.firmwaredata()));
  });
}

}  // namespace relvane::gateway::service::device::impl
