#pragma once

#include <grpcpp/grpcpp.h>

#include "service/connect/connect.pb.h"

namespace relvane::gateway::service::connect::impl {

// The server side of a stream of status changes.
class StatusStream {
 public:
  virtual ~StatusStream() = default;
  // False when the change could not be sent (the client has gone).
  virtual bool Write(const qnex::connect::StatusChange& change) = 0;
  // True once the client has cancelled the stream or gone away.
  virtual bool Cancelled() = 0;
  // Tells the client that the subscription is in place (the stream's
  // headers), before the first change.
  virtual void Started() {}
};

// The connection service: one operation per call of qnex.connect.Connect.
// Each operation takes the request and fills the response; the response may
// be filled even when the status is not OK (calls on several devices), which
// direct callers such as the master link read.
class ConnectImpl {
 public:
  virtual ~ConnectImpl() = default;

  virtual grpc::Status AddAsyncConnection(const qnex::connect::AddAsyncConnectionRequest& req, qnex::connect::AddAsyncConnectionResponse* resp) = 0;
  virtual grpc::Status Connect(const qnex::connect::ConnectRequest& req, qnex::connect::ConnectResponse* resp) = 0;
  virtual grpc::Status DeleteAsyncConnection(const qnex::connect::DeleteAsyncConnectionRequest& req, qnex::connect::DeleteAsyncConnectionResponse* resp) = 0;
  virtual grpc::Status DisableSSL(const qnex::connect::DisableSSLRequest& req, qnex::connect::DisableSSLResponse* resp) = 0;
  virtual grpc::Status DisableSSLMulti(const qnex::connect::DisableSSLMultiRequest& req, qnex::connect::DisableSSLMultiResponse* resp) = 0;
  virtual grpc::Status Disconnect(const qnex::connect::DisconnectRequest& req, qnex::connect::DisconnectResponse* resp) = 0;
  virtual grpc::Status DisconnectAll(const qnex::connect::DisconnectAllRequest& req, qnex::connect::DisconnectAllResponse* resp) = 0;
  virtual grpc::Status EnableSSL(const qnex::connect::EnableSSLRequest& req, qnex::connect::EnableSSLResponse* resp) = 0;
  virtual grpc::Status EnableSSLMulti(const qnex::connect::EnableSSLMultiRequest& req, qnex::connect::EnableSSLMultiResponse* resp) = 0;
  virtual grpc::Status GetAcceptFilter(const qnex::connect::GetAcceptFilterRequest& req, qnex::connect::GetAcceptFilterResponse* resp) = 0;
  virtual grpc::Status GetDeviceList(const qnex::connect::GetDeviceListRequest& req, qnex::connect::GetDeviceListResponse* resp) = 0;
  virtual grpc::Status GetPendingList(const qnex::connect::GetPendingListRequest& req, qnex::connect::GetPendingListResponse* resp) = 0;
  virtual grpc::Status GetSlaveDevice(const qnex::connect::GetSlaveDeviceRequest& req, qnex::connect::GetSlaveDeviceResponse* resp) = 0;
  virtual grpc::Status SearchDevice(const qnex::connect::SearchDeviceRequest& req, qnex::connect::SearchDeviceResponse* resp) = 0;
  virtual grpc::Status SetAcceptFilter(const qnex::connect::SetAcceptFilterRequest& req, qnex::connect::SetAcceptFilterResponse* resp) = 0;
  virtual grpc::Status SetConnectionMode(const qnex::connect::SetConnectionModeRequest& req, qnex::connect::SetConnectionModeResponse* resp) = 0;
  virtual grpc::Status SetConnectionModeMulti(const qnex::connect::SetConnectionModeMultiRequest& req, qnex::connect::SetConnectionModeMultiResponse* resp) = 0;
  virtual grpc::Status SetSlaveDevice(const qnex::connect::SetSlaveDeviceRequest& req, qnex::connect::SetSlaveDeviceResponse* resp) = 0;
  // Runs until the stream ends; returns how it ended.
  virtual grpc::Status SubscribeStatus(const qnex::connect::SubscribeStatusRequest& req, StatusStream* stream) = 0;
};

}  // namespace relvane::gateway::service::connect::impl
