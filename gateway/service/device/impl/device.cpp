#include "gateway/service/device/impl/device.h"

#include <utility>
#include <vector>

#include "proto/command/config/config.h"
#include "proto/command/conn/conn.h"
#include "util/err/multi.h"

namespace relvane::gateway::service::device::impl {

namespace {

using Conn = proto::socket::connection::ConnPtr;

// Runs one command on the device's connection (its parent's for a slave).
template <typename F>
grpc::Status single(proto::device::DeviceManager& devMgr, std::uint32_t deviceID, F&& command) {
  auto conn = devMgr.GetConn(deviceID);
  if (!conn) return grpc::Status(grpc::StatusCode::NOT_FOUND, conn.error().Text());
  util::err::Status st = std::forward<F>(command)(*conn);
  if (!st) return grpc::Status(grpc::StatusCode::INTERNAL, st.error().Text());
  return grpc::Status::OK;
}

// Runs the command on every connected device of the request.
template <typename Req, typename Resp, typename F>
grpc::Status multi(proto::device::DeviceManager& devMgr, const Req& req, Resp* resp, F&& command) {
  std::vector<std::uint32_t> ids(req.deviceids().begin(), req.deviceids().end());
  auto [conns, missing] = devMgr.GetConns(ids);
  return util::err::RunMulti(ids, conns, missing, resp->mutable_deviceerrors(), std::forward<F>(command));
}

}  // namespace

DefaultDeviceImpl& GetDeviceImpl() {
  static DefaultDeviceImpl instance(proto::device::GetManager(), proto::command::conn::GetConnHandler(),
                                    proto::command::device::GetDeviceHandler(),
                                    proto::command::config::GetConfigHandler());
  return instance;
}

grpc::Status DefaultDeviceImpl::DeleteRootCA(const qnex::device::DeleteRootCARequest& req,
                                             qnex::device::DeleteRootCAResponse*) {
  return single(devMgr, req.deviceid(),
                [&](const Conn& conn) { return connCmdHandler.DelRootCA(conn, req.deviceid()); });
}

grpc::Status DefaultDeviceImpl::Lock(const qnex::device::LockRequest& req, qnex::device::LockResponse*) {
  return single(devMgr, req.deviceid(),
                [&](const Conn& conn) { return deviceCmdHandler.LockDevice(conn, req.deviceid()); });
}

grpc::Status DefaultDeviceImpl::LockMulti(const qnex::device::LockMultiRequest& req,
                                          qnex::device::LockMultiResponse* resp) {
  return multi(devMgr, req, resp, [&](const auto& conns) { return deviceCmdHandler.LockDeviceMulti(conns); });
}

grpc::Status DefaultDeviceImpl::Unlock(const qnex::device::UnlockRequest& req, qnex::device::UnlockResponse*) {
  return single(devMgr, req.deviceid(),
                [&](const Conn& conn) { return deviceCmdHandler.UnlockDevice(conn, req.deviceid()); });
}

grpc::Status DefaultDeviceImpl::UnlockMulti(const qnex::device::UnlockMultiRequest& req,
                                            qnex::device::UnlockMultiResponse* resp) {
  return multi(devMgr, req, resp, [&](const auto& conns) { return deviceCmdHandler.UnlockDeviceMulti(conns); });
}

grpc::Status DefaultDeviceImpl::Reboot(const qnex::device::RebootRequest& req, qnex::device::RebootResponse*) {
  return single(devMgr, req.deviceid(),
                [&](const Conn& conn) { return deviceCmdHandler.Reboot(conn, req.deviceid()); });
}

grpc::Status DefaultDeviceImpl::RebootMulti(const qnex::device::RebootMultiRequest& req,
                                            qnex::device::RebootMultiResponse* resp) {
  return multi(devMgr, req, resp, [&](const auto& conns) { return deviceCmdHandler.RebootMulti(conns); });
}

grpc::Status DefaultDeviceImpl::FactoryReset(const qnex::device::FactoryResetRequest& req,
                                             qnex::device::FactoryResetResponse*) {
  return single(devMgr, req.deviceid(),
                [&](const Conn& conn) { return deviceCmdHandler.FactoryReset(conn, req.deviceid()); });
}

grpc::Status DefaultDeviceImpl::FactoryResetMulti(const qnex::device::FactoryResetMultiRequest& req,
                                                  qnex::device::FactoryResetMultiResponse* resp) {
  return multi(devMgr, req, resp, [&](const auto& conns) { return deviceCmdHandler.FactoryResetMulti(conns); });
}

grpc::Status DefaultDeviceImpl::ClearDB(const qnex::device::ClearDBRequest& req, qnex::device::ClearDBResponse*) {
  return single(devMgr, req.deviceid(),
                [&](const Conn& conn) { return deviceCmdHandler.ClearDB(conn, req.deviceid()); });
}

grpc::Status DefaultDeviceImpl::ClearDBMulti(const qnex::device::ClearDBMultiRequest& req,
                                             qnex::device::ClearDBMultiResponse* resp) {
  return multi(devMgr, req, resp, [&](const auto& conns) { return deviceCmdHandler.ClearDBMulti(conns); });
}

grpc::Status DefaultDeviceImpl::ResetConfig(const qnex::device::ResetConfigRequest& req,
                                            qnex::device::ResetConfigResponse*) {
  return single(devMgr, req.deviceid(), [&](const Conn& conn) {
    return deviceCmdHandler.ResetConfig(conn, req.deviceid(), req.withnetwork(), req.withdb());
  });
}

grpc::Status DefaultDeviceImpl::ResetConfigMulti(const qnex::device::ResetConfigMultiRequest& req,
                                                 qnex::device::ResetConfigMultiResponse* resp) {
  return multi(devMgr, req, resp, [&](const auto& conns) {
    return deviceCmdHandler.ResetConfigMulti(conns, req.withnetwork(), req.withdb());
  });
}

grpc::Status DefaultDeviceImpl::UpgradeFirmware(const qnex::device::UpgradeFirmwareRequest& req,
                                                qnex::device::UpgradeFirmwareResponse*) {
  return single(devMgr, req.deviceid(), [&](const Conn& conn) {
    proto::packet::Payload image(util::conv::Bytes(req.firmwaredata().begin(), req.firmwaredata().end()));
    return deviceCmdHandler.UpgradeFirmware(conn, req.deviceid(), image);
  });
}

grpc::Status DefaultDeviceImpl::UpgradeFirmwareMulti(const qnex::device::UpgradeFirmwareMultiRequest& req,
                                                     qnex::device::UpgradeFirmwareMultiResponse* resp) {
  return multi(devMgr, req, resp, [&](const auto& conns) {
    // One shared image: sending never changes a payload, so the devices'
    // tasks can all read it.
    proto::packet::Payload image(util::conv::Bytes(req.firmwaredata().begin(), req.firmwaredata().end()));
    return deviceCmdHandler.UpgradeFirmwareMulti(conns, image);
  });
}

}  // namespace relvane::gateway::service::device::impl
