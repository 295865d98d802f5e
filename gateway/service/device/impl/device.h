#pragma once

#include <cstdint>

#include "gateway/service/device/impl/device_impl.h"
#include "proto/command/device/data/capability.h"
#include "proto/command/device/handler.h"
#include "proto/device/manager.h"

namespace relvane::proto::command::conn {
class ConnHandler;
}
namespace relvane::proto::command::config {
class ConfigHandler;
}

namespace relvane::gateway::service::device::impl {

// Finds the device's connection through the device manager, runs one device
// command and maps failures to status codes: NotFound when the device has no
// connection, Internal when the command fails. Holds no state of its own.
class DefaultDeviceImpl final : public DeviceImpl {
 public:
  DefaultDeviceImpl(proto::device::DeviceManager& devMgr, proto::command::conn::ConnHandler& connCmdHandler,
                    proto::command::device::DeviceHandler& deviceCmdHandler,
                    proto::command::config::ConfigHandler& configCmdHandler)
      : devMgr(devMgr),
        connCmdHandler(connCmdHandler),
        deviceCmdHandler(deviceCmdHandler),
        configCmdHandler(configCmdHandler) {}

  grpc::Status ClearDB(const qnex::device::ClearDBRequest& req, qnex::device::ClearDBResponse* resp) override;
  grpc::Status ClearDBMulti(const qnex::device::ClearDBMultiRequest& req,
                            qnex::device::ClearDBMultiResponse* resp) override;
  grpc::Status DeleteRootCA(const qnex::device::DeleteRootCARequest& req,
                            qnex::device::DeleteRootCAResponse* resp) override;
  grpc::Status FactoryReset(const qnex::device::FactoryResetRequest& req,
                            qnex::device::FactoryResetResponse* resp) override;
  grpc::Status FactoryResetMulti(const qnex::device::FactoryResetMultiRequest& req,
                                 qnex::device::FactoryResetMultiResponse* resp) override;
  grpc::Status GetCapability(const qnex::device::GetCapabilityRequest& req,
                             qnex::device::GetCapabilityResponse* resp) override;
  grpc::Status GetCapabilityInfo(const qnex::device::GetCapabilityInfoRequest& req,
                                 qnex::device::GetCapabilityInfoResponse* resp) override;
  grpc::Status GetHashKey(const qnex::device::GetHashKeyRequest& req, qnex::device::GetHashKeyResponse* resp) override;
  grpc::Status GetInfo(const qnex::device::GetInfoRequest& req, qnex::device::GetInfoResponse* resp) override;
  grpc::Status Lock(const qnex::device::LockRequest& req, qnex::device::LockResponse* resp) override;
  grpc::Status LockMulti(const qnex::device::LockMultiRequest& req, qnex::device::LockMultiResponse* resp) override;
  grpc::Status Reboot(const qnex::device::RebootRequest& req, qnex::device::RebootResponse* resp) override;
  grpc::Status RebootMulti(const qnex::device::RebootMultiRequest& req,
                           qnex::device::RebootMultiResponse* resp) override;
  grpc::Status ResetConfig(const qnex::device::ResetConfigRequest& req,
                           qnex::device::ResetConfigResponse* resp) override;
  grpc::Status ResetConfigMulti(const qnex::device::ResetConfigMultiRequest& req,
                                qnex::device::ResetConfigMultiResponse* resp) override;
  grpc::Status SetHashKey(const qnex::device::SetHashKeyRequest& req, qnex::device::SetHashKeyResponse* resp) override;
  grpc::Status Unlock(const qnex::device::UnlockRequest& req, qnex::device::UnlockResponse* resp) override;
  grpc::Status UnlockMulti(const qnex::device::UnlockMultiRequest& req,
                           qnex::device::UnlockMultiResponse* resp) override;
  grpc::Status UpgradeFirmware(const qnex::device::UpgradeFirmwareRequest& req,
                               qnex::device::UpgradeFirmwareResponse* resp) override;
  grpc::Status UpgradeFirmwareMulti(const qnex::device::UpgradeFirmwareMultiRequest& req,
                                    qnex::device::UpgradeFirmwareMultiResponse* resp) override;

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::conn::ConnHandler& connCmdHandler;
  proto::command::device::DeviceHandler& deviceCmdHandler;
  proto::command::config::ConfigHandler& configCmdHandler;
};

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
DefaultDeviceImpl& GetDeviceImpl();

}  // namespace relvane::gateway::service::device::impl
