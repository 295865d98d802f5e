#pragma once

#include <grpcpp/grpcpp.h>

#include "gateway/service/connect/impl/connect_impl.h"
#include "service/connect/connect.grpc.pb.h"

namespace relvane::gateway::service::connect {

// Forwards every call to the implementation with the request alone; the
// call context is not passed on, so a device command runs to its own
// time-out even when the client has gone.
class connectServer final : public qnex::connect::Connect::Service {
 public:
  void Init(impl::ConnectImpl* impl) { impl_ = impl; }

  grpc::Status Connect(grpc::ServerContext*, const qnex::connect::ConnectRequest* req,
                      qnex::connect::ConnectResponse* resp) override {
    return impl_->Connect(*req, resp);
  }
  grpc::Status AddAsyncConnection(grpc::ServerContext*, const qnex::connect::AddAsyncConnectionRequest* req,
                      qnex::connect::AddAsyncConnectionResponse* resp) override {
    return impl_->AddAsyncConnection(*req, resp);
  }
  grpc::Status DeleteAsyncConnection(grpc::ServerContext*, const qnex::connect::DeleteAsyncConnectionRequest* req,
                      qnex::connect::DeleteAsyncConnectionResponse* resp) override {
    return impl_->DeleteAsyncConnection(*req, resp);
  }
  grpc::Status SetAcceptFilter(grpc::ServerContext*, const qnex::connect::SetAcceptFilterRequest* req,
                      qnex::connect::SetAcceptFilterResponse* resp) override {
    return impl_->SetAcceptFilter(*req, resp);
  }
  grpc::Status GetAcceptFilter(grpc::ServerContext*, const qnex::connect::GetAcceptFilterRequest* req,
                      qnex::connect::GetAcceptFilterResponse* resp) override {
    return impl_->GetAcceptFilter(*req, resp);
  }
  grpc::Status GetPendingList(grpc::ServerContext*, const qnex::connect::GetPendingListRequest* req,
                      qnex::connect::GetPendingListResponse* resp) override {
    return impl_->GetPendingList(*req, resp);
  }
  grpc::Status GetDeviceList(grpc::ServerContext*, const qnex::connect::GetDeviceListRequest* req,
                      qnex::connect::GetDeviceListResponse* resp) override {
    return impl_->GetDeviceList(*req, resp);
  }
  grpc::Status Disconnect(grpc::ServerContext*, const qnex::connect::DisconnectRequest* req,
                      qnex::connect::DisconnectResponse* resp) override {
    return impl_->Disconnect(*req, resp);
  }
  grpc::Status DisconnectAll(grpc::ServerContext*, const qnex::connect::DisconnectAllRequest* req,
                      qnex::connect::DisconnectAllResponse* resp) override {
    return impl_->DisconnectAll(*req, resp);
  }
  grpc::Status SearchDevice(grpc::ServerContext*, const qnex::connect::SearchDeviceRequest* req,
                      qnex::connect::SearchDeviceResponse* resp) override {
    return impl_->SearchDevice(*req, resp);
  }
  grpc::Status GetSlaveDevice(grpc::ServerContext*, const qnex::connect::GetSlaveDeviceRequest* req,
                      qnex::connect::GetSlaveDeviceResponse* resp) override {
    return impl_->GetSlaveDevice(*req, resp);
  }
  grpc::Status SetSlaveDevice(grpc::ServerContext*, const qnex::connect::SetSlaveDeviceRequest* req,
                      qnex::connect::SetSlaveDeviceResponse* resp) override {
    return impl_->SetSlaveDevice(*req, resp);
  }
  grpc::Status SetConnectionMode(grpc::ServerContext*, const qnex::connect::SetConnectionModeRequest* req,
                      qnex::connect::SetConnectionModeResponse* resp) override {
    return impl_->SetConnectionMode(*req, resp);
  }
  grpc::Status SetConnectionModeMulti(grpc::ServerContext*, const qnex::connect::SetConnectionModeMultiRequest* req,
                      qnex::connect::SetConnectionModeMultiResponse* resp) override {
    return impl_->SetConnectionModeMulti(*req, resp);
  }
  grpc::Status EnableSSL(grpc::ServerContext*, const qnex::connect::EnableSSLRequest* req,
                      qnex::connect::EnableSSLResponse* resp) override {
    return impl_->EnableSSL(*req, resp);
  }
  grpc::Status EnableSSLMulti(grpc::ServerContext*, const qnex::connect::EnableSSLMultiRequest* req,
                      qnex::connect::EnableSSLMultiResponse* resp) override {
    return impl_->EnableSSLMulti(*req, resp);
  }
  grpc::Status DisableSSL(grpc::ServerContext*, const qnex::connect::DisableSSLRequest* req,
                      qnex::connect::DisableSSLResponse* resp) override {
    return impl_->DisableSSL(*req, resp);
  }
  grpc::Status DisableSSLMulti(grpc::ServerContext*, const qnex::connect::DisableSSLMultiRequest* req,
                      qnex::connect::DisableSSLMultiResponse* resp) override {
    return impl_->DisableSSLMulti(*req, resp);
  }
  // The context only tells the stream when its client has gone.
  grpc::Status SubscribeStatus(grpc::ServerContext* ctx, const qnex::connect::SubscribeStatusRequest* req,
                      grpc::ServerWriter<qnex::connect::StatusChange>* stream) override;

 private:
  impl::ConnectImpl* impl_ = nullptr;
};

}  // namespace relvane::gateway::service::connect
