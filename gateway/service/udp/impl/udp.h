#pragma once

#include "gateway/service/udp/impl/udp_impl.h"

namespace relvane::proto::command::connectionless {
class UDPCmdHandler;
}

namespace relvane::gateway::service::udp::impl {

// Reads and writes a device's IP records over UDP, by its id and current
// address, without a device connection: the device manager is not asked.
// The settings are converted and validated as in the network service.
class DefaultUdpImpl final : public UdpImpl {
 public:
  explicit DefaultUdpImpl(proto::command::connectionless::UDPCmdHandler& udpCmdHandler) : udpCmdHandler(udpCmdHandler) {}

  QNEX_UDP_UDP_OVERRIDES

 private:
  proto::command::connectionless::UDPCmdHandler& udpCmdHandler;
};

}  // namespace relvane::gateway::service::udp::impl
