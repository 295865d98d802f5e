#pragma once

#include "gateway/service/action/impl/action_impl.h"
#include "gateway/service/device_call.h"
#include "proto/device/manager.h"

namespace relvane::proto::command::config {
class ConfigHandler;
}

namespace relvane::gateway::service::action::impl {

// Reads and writes the trigger-action configuration record of devices through
// the configuration framework. A configuration is checked before any device
// is contacted; the device gets the whole record, unused slots zero, with
// every device identifier 0 of the used slots replaced by its own.
class DefaultActionImpl final : public ActionImpl {
 public:
  DefaultActionImpl(proto::device::DeviceManager& devMgr, proto::command::config::ConfigHandler& configCmdHandler)
      : devMgr(devMgr), configCmdHandler(configCmdHandler), devices(devMgr) {}

  QNEX_ACTION_TRIGGERACTION_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::config::ConfigHandler& configCmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::action::impl
