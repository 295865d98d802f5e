#pragma once

#include "gateway/service/auth/impl/auth_impl.h"
#include "gateway/service/device_call.h"
#include "proto/command/config/config.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::auth::impl {

// Reads and writes a device's authentication configuration in the form the
// device supports: the extended record when its capability record says so
// (single device) or when it is one of the types that take it (many devices),
// the plain record otherwise. Holds no state of its own.
class DefaultAuthImpl final : public AuthImpl {
 public:
  DefaultAuthImpl(proto::device::DeviceManager& devMgr, proto::command::config::ConfigHandler& configCmdHandler)
      : devMgr(devMgr), configCmdHandler(configCmdHandler), devices(devMgr) {}

  QNEX_AUTH_AUTH_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::config::ConfigHandler& configCmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::auth::impl
