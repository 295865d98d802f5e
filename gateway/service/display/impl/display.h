#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/display/impl/display_impl.h"
#include "proto/command/config/config.h"
#include "proto/command/maintenance/handler.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::display::impl {

// Display settings through the configuration record, and resource uploads
// (language pack, notice, background and slide images, sounds) through the
// device's resource command. Holds no state of its own.
class DefaultDisplayImpl final : public DisplayImpl {
 public:
  DefaultDisplayImpl(proto::device::DeviceManager& devMgr, proto::command::config::ConfigHandler& configCmdHandler,
                     proto::command::maintenance::DeviceHandler& deviceCmdHandler)
      : devMgr(devMgr), configCmdHandler(configCmdHandler), deviceCmdHandler(deviceCmdHandler), devices(devMgr) {}

  QNEX_DISPLAY_DISPLAY_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::config::ConfigHandler& configCmdHandler;
  proto::command::maintenance::DeviceHandler& deviceCmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::display::impl
