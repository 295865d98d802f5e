#pragma once

#include "gateway/service/connect/impl/connect_impl.h"
#include "proto/device/manager.h"

namespace relvane::proto::command::conn {
class ConnHandler;
}
namespace relvane::proto::command::config {
class ConfigHandler;
}
namespace relvane::proto::command::udp {
class UDPCmdHandler;
}

namespace relvane::gateway::service::connect::impl {

// The clients' view of the device manager: which devices the gateway talks
// to and how. Keeps no state; every table belongs to the device manager.
class DefaultConnectImpl final : public ConnectImpl {
 public:
  DefaultConnectImpl(proto::device::DeviceManager& devMgr, proto::command::udp::UDPCmdHandler& udpCmdHandler,
                     proto::command::config::ConfigHandler& configCmdHandler,
                     proto::command::conn::ConnHandler& connCmdHandler)
      : devMgr(devMgr),
        udpCmdHandler(udpCmdHandler),
        configCmdHandler(configCmdHandler),
        connCmdHandler(connCmdHandler) {}

  grpc::Status AddAsyncConnection(const qnex::connect::AddAsyncConnectionRequest& req,
                                  qnex::connect::AddAsyncConnectionResponse* resp) override;
  grpc::Status Connect(const qnex::connect::ConnectRequest& req, qnex::connect::ConnectResponse* resp) override;
  grpc::Status DeleteAsyncConnection(const qnex::connect::DeleteAsyncConnectionRequest& req,
                                     qnex::connect::DeleteAsyncConnectionResponse* resp) override;
  grpc::Status DisableSSL(const qnex::connect::DisableSSLRequest& req,
                          qnex::connect::DisableSSLResponse* resp) override;
  grpc::Status DisableSSLMulti(const qnex::connect::DisableSSLMultiRequest& req,
                               qnex::connect::DisableSSLMultiResponse* resp) override;
  grpc::Status Disconnect(const qnex::connect::DisconnectRequest& req,
                          qnex::connect::DisconnectResponse* resp) override;
  grpc::Status DisconnectAll(const qnex::connect::DisconnectAllRequest& req,
                             qnex::connect::DisconnectAllResponse* resp) override;
  grpc::Status EnableSSL(const qnex::connect::EnableSSLRequest& req, qnex::connect::EnableSSLResponse* resp) override;
  grpc::Status EnableSSLMulti(const qnex::connect::EnableSSLMultiRequest& req,
                              qnex::connect::EnableSSLMultiResponse* resp) override;
  grpc::Status GetAcceptFilter(const qnex::connect::GetAcceptFilterRequest& req,
                               qnex::connect::GetAcceptFilterResponse* resp) override;
  grpc::Status GetDeviceList(const qnex::connect::GetDeviceListRequest& req,
                             qnex::connect::GetDeviceListResponse* resp) override;
  grpc::Status GetPendingList(const qnex::connect::GetPendingListRequest& req,
                              qnex::connect::GetPendingListResponse* resp) override;
  grpc::Status GetSlaveDevice(const qnex::connect::GetSlaveDeviceRequest& req,
                              qnex::connect::GetSlaveDeviceResponse* resp) override;
  grpc::Status SearchDevice(const qnex::connect::SearchDeviceRequest& req,
                            qnex::connect::SearchDeviceResponse* resp) override;
  grpc::Status SetAcceptFilter(const qnex::connect::SetAcceptFilterRequest& req,
                               qnex::connect::SetAcceptFilterResponse* resp) override;
  grpc::Status SetConnectionMode(const qnex::connect::SetConnectionModeRequest& req,
                                 qnex::connect::SetConnectionModeResponse* resp) override;
  grpc::Status SetConnectionModeMulti(const qnex::connect::SetConnectionModeMultiRequest& req,
                                      qnex::connect::SetConnectionModeMultiResponse* resp) override;
  grpc::Status SetSlaveDevice(const qnex::connect::SetSlaveDeviceRequest& req,
                              qnex::connect::SetSlaveDeviceResponse* resp) override;
  grpc::Status SubscribeStatus(const qnex::connect::SubscribeStatusRequest& req, StatusStream* stream) override;

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::udp::UDPCmdHandler& udpCmdHandler;
  proto::command::config::ConfigHandler& configCmdHandler;
  proto::command::conn::ConnHandler& connCmdHandler;
};

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
DefaultConnectImpl& GetConnectImpl();

}  // namespace relvane::gateway::service::connect::impl
