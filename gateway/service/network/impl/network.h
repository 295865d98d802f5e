#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/network/impl/network_impl.h"
#include "proto/device/manager.h"

namespace relvane::proto::command::config {
class ConfigHandler;
}

namespace relvane::gateway::service::network::impl {

// Validates the settings, then reads or writes the IP records (mask 0x4 and
// 0x400000 together) or the WLAN record (0x10) of the device. Holds no state.
class DefaultNetworkImpl final : public NetworkImpl {
 public:
  DefaultNetworkImpl(proto::device::DeviceManager& devMgr, proto::command::config::ConfigHandler& configCmdHandler)
      : devMgr(devMgr), configCmdHandler(configCmdHandler), devices(devMgr) {}

  QNEX_NETWORK_NETWORK_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::config::ConfigHandler& configCmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::network::impl
