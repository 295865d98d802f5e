#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/record_lock.h"
#include "gateway/service/system/impl/system_impl.h"
#include "proto/command/config/config.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::system::impl {

// Reads a device's system record and writes a freshly built one. A write
// holds the device's system-record lock, which the time service's
// read-modify-write of the same record holds too.
class DefaultSystemImpl final : public SystemImpl {
 public:
  DefaultSystemImpl(proto::device::DeviceManager& devMgr, proto::command::config::ConfigHandler& configCmdHandler,
                    RecordLocks& locks)
      : devMgr(devMgr), configCmdHandler(configCmdHandler), locks(locks), devices(devMgr) {}

  QNEX_SYSTEM_SYSTEM_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::config::ConfigHandler& configCmdHandler;
  RecordLocks& locks;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::system::impl
