#pragma once

#include "gateway/service/connect/impl/connect_impl.h"
#include "gateway/service/device_call.h"
#include "proto/device/manager.h"

namespace relvane::proto::command::conn {
class ConnHandler;
}
namespace relvane::proto::command::config {
class ConfigHandler;
}
namespace relvane::proto::command::connectionless {
class UDPCmdHandler;
}

namespace relvane::gateway::service::connect::impl {

// The clients' view of the device manager: which devices the gateway talks
// to and how. Keeps no state; every table belongs to the device manager.
class DefaultConnectImpl final : public ConnectImpl {
 public:
  DefaultConnectImpl(proto::device::DeviceManager& devMgr, proto::command::connectionless::UDPCmdHandler& udpCmdHandler,
                     proto::command::config::ConfigHandler& configCmdHandler,
                     proto::command::conn::ConnHandler& connCmdHandler)
      : devMgr(devMgr),
        udpCmdHandler(udpCmdHandler),
        configCmdHandler(configCmdHandler),
        connCmdHandler(connCmdHandler),
        devices(devMgr, service::kNoDeviceFoundText) {}

  QNEX_CONNECT_CONNECT_OVERRIDES
  grpc::Status SubscribeStatus(const qnex::connect::SubscribeStatusRequest& req,
                               std::unique_ptr<StatusSource>* source) override;

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::connectionless::UDPCmdHandler& udpCmdHandler;
  proto::command::config::ConfigHandler& configCmdHandler;
  proto::command::conn::ConnHandler& connCmdHandler;
  // Single-device calls answer a device without connection with NotFound
  // "No device found", whatever the device manager's reason.
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::connect::impl
