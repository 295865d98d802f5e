#pragma once

#include <grpcpp/grpcpp.h>

#include "service/device/device.pb.h"

namespace relvane::gateway::service::device::impl {

// The device service: one operation per call of qnex.device.Device.
// Each operation takes the request and fills the response; the response may
// be filled even when the status is not OK (calls on several devices), which
// direct callers such as the master link read.
class DeviceImpl {
 public:
  virtual ~DeviceImpl() = default;

  virtual grpc::Status ClearDB(const qnex::device::ClearDBRequest& req, qnex::device::ClearDBResponse* resp) = 0;
  virtual grpc::Status ClearDBMulti(const qnex::device::ClearDBMultiRequest& req, qnex::device::ClearDBMultiResponse* resp) = 0;
  virtual grpc::Status DeleteRootCA(const qnex::device::DeleteRootCARequest& req, qnex::device::DeleteRootCAResponse* resp) = 0;
  virtual grpc::Status FactoryReset(const qnex::device::FactoryResetRequest& req, qnex::device::FactoryResetResponse* resp) = 0;
  virtual grpc::Status FactoryResetMulti(const qnex::device::FactoryResetMultiRequest& req, qnex::device::FactoryResetMultiResponse* resp) = 0;
  virtual grpc::Status GetCapability(const qnex::device::GetCapabilityRequest& req, qnex::device::GetCapabilityResponse* resp) = 0;
  virtual grpc::Status GetCapabilityInfo(const qnex::device::GetCapabilityInfoRequest& req, qnex::device::GetCapabilityInfoResponse* resp) = 0;
  virtual grpc::Status GetHashKey(const qnex::device::GetHashKeyRequest& req, qnex::device::GetHashKeyResponse* resp) = 0;
  virtual grpc::Status GetInfo(const qnex::device::GetInfoRequest& req, qnex::device::GetInfoResponse* resp) = 0;
  virtual grpc::Status Lock(const qnex::device::LockRequest& req, qnex::device::LockResponse* resp) = 0;
  virtual grpc::Status LockMulti(const qnex::device::LockMultiRequest& req, qnex::device::LockMultiResponse* resp) = 0;
  virtual grpc::Status Reboot(const qnex::device::RebootRequest& req, qnex::device::RebootResponse* resp) = 0;
  virtual grpc::Status RebootMulti(const qnex::device::RebootMultiRequest& req, qnex::device::RebootMultiResponse* resp) = 0;
  virtual grpc::Status ResetConfig(const qnex::device::ResetConfigRequest& req, qnex::device::ResetConfigResponse* resp) = 0;
  virtual grpc::Status ResetConfigMulti(const qnex::device::ResetConfigMultiRequest& req, qnex::device::ResetConfigMultiResponse* resp) = 0;
  virtual grpc::Status SetHashKey(const qnex::device::SetHashKeyRequest& req, qnex::device::SetHashKeyResponse* resp) = 0;
  virtual grpc::Status Unlock(const qnex::device::UnlockRequest& req, qnex::device::UnlockResponse* resp) = 0;
  virtual grpc::Status UnlockMulti(const qnex::device::UnlockMultiRequest& req, qnex::device::UnlockMultiResponse* resp) = 0;
  virtual grpc::Status UpgradeFirmware(const qnex::device::UpgradeFirmwareRequest& req, qnex::device::UpgradeFirmwareResponse* resp) = 0;
  virtual grpc::Status UpgradeFirmwareMulti(const qnex::device::UpgradeFirmwareMultiRequest& req, qnex::device::UpgradeFirmwareMultiResponse* resp) = 0;
};

}  // namespace relvane::gateway::service::device::impl
