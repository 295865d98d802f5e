#pragma once

#include <cstdint>

#include "gateway/service/device/impl/device_impl.h"
#include "gateway/service/device_call.h"
#include "proto/command/maintenance/data/capability.h"
#include "proto/command/maintenance/handler.h"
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
                    proto::command::maintenance::DeviceHandler& deviceCmdHandler,
                    proto::command::config::ConfigHandler& configCmdHandler)
      : devMgr(devMgr),
        connCmdHandler(connCmdHandler),
        deviceCmdHandler(deviceCmdHandler),
        configCmdHandler(configCmdHandler),
        devices(devMgr) {}

  QNEX_DEVICE_DEVICE_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::conn::ConnHandler& connCmdHandler;
  proto::command::maintenance::DeviceHandler& deviceCmdHandler;
  proto::command::config::ConfigHandler& configCmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::device::impl
