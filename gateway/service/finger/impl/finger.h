#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/finger/impl/finger_impl.h"
#include "gateway/service/record_lock.h"
#include "proto/command/config/config.h"
#include "proto/command/finger/finger.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::finger::impl {

// Checks the request, finds the device's connection and runs the
// fingerprint command or the configuration read or write: InvalidArgument
// for a rejected request (before any device is looked up), NotFound for a
// device without a connection, Internal for a failed command. A
// configuration write reads the record first and keeps the device's
// SuccessiveScan, under the record's lock. Holds no state of its own.
class DefaultFingerImpl final : public FingerImpl {
 public:
  DefaultFingerImpl(proto::device::DeviceManager& devMgr, proto::command::finger::FingerHandler& cmdHandler,
                    proto::command::config::ConfigHandler& configCmdHandler, RecordLocks& locks)
      : devMgr(devMgr), cmdHandler(cmdHandler), configCmdHandler(configCmdHandler), locks(locks), devices(devMgr) {}

  QNEX_FINGER_FINGER_OVERRIDES

 private:
  using Conn = DeviceCall::Conn;
  using ConnTable = DeviceCall::ConnTable;

  // Writes the configuration with the device's own SuccessiveScan.
  util::err::Status WriteConfig(const Conn& conn, std::uint32_t deviceID,
                                proto::command::config::data::VL2FingerprintConfig record);

  proto::device::DeviceManager& devMgr;
  proto::command::finger::FingerHandler& cmdHandler;
  proto::command::config::ConfigHandler& configCmdHandler;
  RecordLocks& locks;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::finger::impl
