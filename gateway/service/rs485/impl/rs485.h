#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/rs485/impl/rs485_impl.h"
#include "gateway/service/rs485/impl/set_config.h"
#include "proto/device/manager.h"

namespace relvane::proto::command::slave {
class SlaveHandler;
}

namespace relvane::gateway::service::rs485::impl {

// The RS-485 channels of a device (the legacy record 0x8 or the extended
// record 0x10000000, whichever the device returns) and the slave devices on
// them. Slave searches and registrations use the extended commands only for
// a parent whose type's capability row says so.
class DefaultRS485Impl final : public RS485Impl {
 public:
  DefaultRS485Impl(proto::device::DeviceManager& devMgr, proto::command::config::ConfigHandler& configCmdHandler,
                   proto::command::slave::SlaveHandler& slaveCmdHandler, SetConfigHandler& setConfigHandler)
      : devMgr(devMgr),
        configCmdHandler(configCmdHandler),
        slaveCmdHandler(slaveCmdHandler),
        setConfigHandler(setConfigHandler),
        devices(devMgr) {}

  QNEX_RS485_RS485_OVERRIDES

 private:
  // Whether the parent on the call's link takes the extended slave commands
  // (by the type that link was bound with), or the status to answer when the
  // link is not the parent's own (a slave id has no identity of its own).
  std::expected<bool, grpc::Status> UsesExtendedSlaves(const DeviceCall::Conn& conn, std::uint32_t parentID);

  proto::device::DeviceManager& devMgr;
  proto::command::config::ConfigHandler& configCmdHandler;
  proto::command::slave::SlaveHandler& slaveCmdHandler;
  SetConfigHandler& setConfigHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::rs485::impl
