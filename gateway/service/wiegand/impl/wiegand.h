#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/wiegand/impl/wiegand_impl.h"
#include "proto/device/manager.h"

namespace relvane::proto::command::config {
class ConfigHandler;
}
namespace relvane::proto::command::slave {
class SlaveHandler;
}

namespace relvane::gateway::service::wiegand::impl {

// The Wiegand interface of a device (records 0x2000 and 0x2000000) and the
// Wiegand devices behind it: their registration on the parent, their
// settings (record 0x100000 under each device's own id, over the parent's
// link) and the parent's entry in the slave registry.
class DefaultWiegandImpl final : public WiegandImpl {
 public:
  DefaultWiegandImpl(proto::device::DeviceManager& devMgr, proto::command::config::ConfigHandler& configCmdHandler,
                     proto::command::slave::SlaveHandler& slaveCmdHandler)
      : devMgr(devMgr), configCmdHandler(configCmdHandler), slaveCmdHandler(slaveCmdHandler), devices(devMgr) {}

  QNEX_WIEGAND_WIEGAND_OVERRIDES

  // Removes every Wiegand device of the parent, there and in the registry.
  grpc::Status DeleteAllDevice(std::uint32_t parentID);

 private:
  void FollowDevice(const DeviceCall::Conn& conn, std::uint32_t parentID);

  proto::device::DeviceManager& devMgr;
  proto::command::config::ConfigHandler& configCmdHandler;
  proto::command::slave::SlaveHandler& slaveCmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::wiegand::impl
