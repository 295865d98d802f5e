#pragma once

#include <cstdint>

#include "gateway/service/device_call.h"
#include "gateway/service/record_lock.h"
#include "gateway/service/time/impl/time_impl.h"
#include "proto/command/config/config.h"
#include "proto/command/maintenance/handler.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::time::impl {

// The device clock, the time zone and synchronisation flag kept in the
// system record, and the daylight-saving record.
class DefaultTimeImpl final : public TimeImpl {
 public:
  DefaultTimeImpl(proto::device::DeviceManager& devMgr, proto::command::maintenance::DeviceHandler& deviceCmdHandler,
                  proto::command::config::ConfigHandler& configCmdHandler, RecordLocks& locks)
      : devMgr(devMgr),
        deviceCmdHandler(deviceCmdHandler),
        configCmdHandler(configCmdHandler),
        locks(locks),
        devices(devMgr) {}

  QNEX_TIME_TIME_OVERRIDES

 private:
  // Reads the system record and, unless it already holds them, writes it
  // back with the new time zone and flag, under the device's system-record
  // lock so no other write of the record lands in between.
  util::err::Status updateTime(const DeviceCall::Conn& conn, std::uint32_t deviceID,
                               const qnex::time::TimeConfig& config);

  proto::device::DeviceManager& devMgr;
  proto::command::maintenance::DeviceHandler& deviceCmdHandler;
  proto::command::config::ConfigHandler& configCmdHandler;
  RecordLocks& locks;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::time::impl
