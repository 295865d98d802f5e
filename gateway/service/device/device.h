#pragma once

#include <grpcpp/grpcpp.h>

#include "gateway/service/device/impl/device_impl.h"
#include "service/device/device.grpc.pb.h"

namespace relvane::gateway::service::device {

// Forwards every call to the implementation with the request alone; the
// call context is not passed on, so a device command runs to its own
// time-out even when the client has gone.
class deviceServer final : public qnex::device::Device::Service {
 public:
  void Init(impl::DeviceImpl* impl) { impl_ = impl; }

  grpc::Status GetInfo(grpc::ServerContext*, const qnex::device::GetInfoRequest* req,
                      qnex::device::GetInfoResponse* resp) override {
    return impl_->GetInfo(*req, resp);
  }
  grpc::Status GetCapability(grpc::ServerContext*, const qnex::device::GetCapabilityRequest* req,
                      qnex::device::GetCapabilityResponse* resp) override {
    return impl_->GetCapability(*req, resp);
  }
  grpc::Status GetCapabilityInfo(grpc::ServerContext*, const qnex::device::GetCapabilityInfoRequest* req,
                      qnex::device::GetCapabilityInfoResponse* resp) override {
    return impl_->GetCapabilityInfo(*req, resp);
  }
  grpc::Status DeleteRootCA(grpc::ServerContext*, const qnex::device::DeleteRootCARequest* req,
                      qnex::device::DeleteRootCAResponse* resp) override {
    return impl_->DeleteRootCA(*req, resp);
  }
  grpc::Status Lock(grpc::ServerContext*, const qnex::device::LockRequest* req,
                      qnex::device::LockResponse* resp) override {
    return impl_->Lock(*req, resp);
  }
  grpc::Status LockMulti(grpc::ServerContext*, const qnex::device::LockMultiRequest* req,
                      qnex::device::LockMultiResponse* resp) override {
    return impl_->LockMulti(*req, resp);
  }
  grpc::Status Unlock(grpc::ServerContext*, const qnex::device::UnlockRequest* req,
                      qnex::device::UnlockResponse* resp) override {
    return impl_->Unlock(*req, resp);
  }
  grpc::Status UnlockMulti(grpc::ServerContext*, const qnex::device::UnlockMultiRequest* req,
                      qnex::device::UnlockMultiResponse* resp) override {
    return impl_->UnlockMulti(*req, resp);
  }
  grpc::Status Reboot(grpc::ServerContext*, const qnex::device::RebootRequest* req,
                      qnex::device::RebootResponse* resp) override {
    return impl_->Reboot(*req, resp);
  }
  grpc::Status RebootMulti(grpc::ServerContext*, const qnex::device::RebootMultiRequest* req,
                      qnex::device::RebootMultiResponse* resp) override {
    return impl_->RebootMulti(*req, resp);
  }
  grpc::Status FactoryReset(grpc::ServerContext*, const qnex::device::FactoryResetRequest* req,
                      qnex::device::FactoryResetResponse* resp) override {
    return impl_->FactoryReset(*req, resp);
  }
  grpc::Status FactoryResetMulti(grpc::ServerContext*, const qnex::device::FactoryResetMultiRequest* req,
                      qnex::device::FactoryResetMultiResponse* resp) override {
    return impl_->FactoryResetMulti(*req, resp);
  }
  grpc::Status ClearDB(grpc::ServerContext*, const qnex::device::ClearDBRequest* req,
                      qnex::device::ClearDBResponse* resp) override {
    return impl_->ClearDB(*req, resp);
  }
  grpc::Status ClearDBMulti(grpc::ServerContext*, const qnex::device::ClearDBMultiRequest* req,
                      qnex::device::ClearDBMultiResponse* resp) override {
    return impl_->ClearDBMulti(*req, resp);
  }
  grpc::Status ResetConfig(grpc::ServerContext*, const qnex::device::ResetConfigRequest* req,
                      qnex::device::ResetConfigResponse* resp) override {
    return impl_->ResetConfig(*req, resp);
  }
  grpc::Status ResetConfigMulti(grpc::ServerContext*, const qnex::device::ResetConfigMultiRequest* req,
                      qnex::device::ResetConfigMultiResponse* resp) override {
    return impl_->ResetConfigMulti(*req, resp);
  }
  grpc::Status UpgradeFirmware(grpc::ServerContext*, const qnex::device::UpgradeFirmwareRequest* req,
                      qnex::device::UpgradeFirmwareResponse* resp) override {
    return impl_->UpgradeFirmware(*req, resp);
  }
  grpc::Status UpgradeFirmwareMulti(grpc::ServerContext*, const qnex::device::UpgradeFirmwareMultiRequest* req,
                      qnex::device::UpgradeFirmwareMultiResponse* resp) override {
    return impl_->UpgradeFirmwareMulti(*req, resp);
  }
  grpc::Status GetHashKey(grpc::ServerContext*, const qnex::device::GetHashKeyRequest* req,
                      qnex::device::GetHashKeyResponse* resp) override {
    return impl_->GetHashKey(*req, resp);
  }
  grpc::Status SetHashKey(grpc::ServerContext*, const qnex::device::SetHashKeyRequest* req,
                      qnex::device::SetHashKeyResponse* resp) override {
    return impl_->SetHashKey(*req, resp);
  }

 private:
  impl::DeviceImpl* impl_ = nullptr;
};

}  // namespace relvane::gateway::service::device
