#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/thermal/impl/thermal_impl.h"
#include "proto/device/manager.h"

namespace relvane::proto::command::config {
class ConfigHandler;
}
namespace relvane::proto::command::event {
class EventHandler;
}

namespace relvane::gateway::service::thermal::impl {

// Thermal-camera settings of devices and their temperature logs. Tests no
// device capability: the device's answer decides. Keeps no state.
class DefaultThermalImpl final : public ThermalImpl {
 public:
  DefaultThermalImpl(proto::device::DeviceManager& devMgr, proto::command::config::ConfigHandler& configCmdHandler,
                     proto::command::event::EventHandler& eventCmdHandler)
      : devMgr(devMgr), configCmdHandler(configCmdHandler), eventCmdHandler(eventCmdHandler), devices(devMgr) {}

  QNEX_THERMAL_THERMAL_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::config::ConfigHandler& configCmdHandler;
  proto::command::event::EventHandler& eventCmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::thermal::impl
