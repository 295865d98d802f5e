#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/status/impl/status_impl.h"
#include "proto/command/config/config.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::status::impl {

// Reads a device's status-signal record and writes a freshly built one.
// Holds no state of its own.
class DefaultStatusImpl final : public StatusImpl {
 public:
  DefaultStatusImpl(proto::device::DeviceManager& devMgr, proto::command::config::ConfigHandler& configCmdHandler)
      : devMgr(devMgr), configCmdHandler(configCmdHandler), devices(devMgr) {}

  QNEX_STATUS_STATUS_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::config::ConfigHandler& configCmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::status::impl
