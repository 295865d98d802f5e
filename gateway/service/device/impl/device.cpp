#include "gateway/service/device/impl/device.h"

#include "proto/command/config/config.h"
#include "proto/command/conn/conn.h"

namespace relvane::gateway::service::device::impl {

namespace {

using proto::command::conn::ConnHandler;
using proto::command::maintenance::DeviceHandler;

}  // namespace

DefaultDeviceImpl& GetDeviceImpl() {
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
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::FactoryReset);
}

grpc::Status DefaultDeviceImpl::FactoryResetMulti(const qnex::device::FactoryResetMultiRequest& req,
                                                  qnex::device::FactoryResetMultiResponse* resp) {
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::FactoryResetMulti);
}

grpc::Status DefaultDeviceImpl::ClearDB(const qnex::device::ClearDBRequest& req, qnex::device::ClearDBResponse*) {
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::ClearDB);
}

grpc::Status DefaultDeviceImpl::ClearDBMulti(const qnex::device::ClearDBMultiRequest& req,
                                             qnex::device::ClearDBMultiResponse* resp) {
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::ClearDBMulti);
}

grpc::Status DefaultDeviceImpl::ResetConfig(const qnex::device::ResetConfigRequest& req,
                                            qnex::device::ResetConfigResponse*) {
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::ResetConfig, req.withnetwork(), req.withdb());
}

grpc::Status DefaultDeviceImpl::ResetConfigMulti(const qnex::device::ResetConfigMultiRequest& req,
                                                 qnex::device::ResetConfigMultiResponse* resp) {
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::ResetConfigMulti, req.withnetwork(),
                       req.withdb());
}

namespace {

// The request's image as a payload; sending never changes a payload, so
// the devices of a Multi call can all read the one copy.
proto::packet::Payload Image(const std::string& firmware) {
  return proto::packet::Payload(util::conv::Bytes(firmware.begin(), firmware.end()));
}

}  // namespace

grpc::Status DefaultDeviceImpl::UpgradeFirmware(const qnex::device::UpgradeFirmwareRequest& req,
                                                qnex::device::UpgradeFirmwareResponse*) {
  return devices.Run(req.deviceid(), [&](const proto::device::Conn& conn) {
    return deviceCmdHandler.UpgradeFirmware(conn, req.deviceid(), Image(req.firmwaredata()));
  });
}

grpc::Status DefaultDeviceImpl::UpgradeFirmwareMulti(const qnex::device::UpgradeFirmwareMultiRequest& req,
                                                     qnex::device::UpgradeFirmwareMultiResponse* resp) {
  return devices.Multi(req, resp, [&](const proto::device::ConnTable& conns) {
    return deviceCmdHandler.UpgradeFirmwareMulti(conns, Image(req.firmwaredata()));
  });
}

}  // namespace relvane::gateway::service::device::impl
