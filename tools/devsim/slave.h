#pragma once

// Slave devices behind a simulated parent: the Wiegand devices it can see
// and those registered with it, and the RS-485 devices its bus answers a
// search with. Registering RS-485 slaves writes them into the parent's
// RS-485 record, as a device does, so a later read lists them.
//
//   auto bus = devsim::Slaves(dev.State());
//   bus->SetWiegandFound({7, 8});
//   bus->SetRS485Found({{.DeviceID = 5001, .Type = 4, .EnableOSDP = 1}});

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "proto/command/config/data/records.h"
#include "tools/devsim/handlers.h"
#include "tools/devsim/state.h"

namespace relvane::tools::devsim {

namespace cmd {
inline constexpr Command kRS485Discover = proto::packet::cmd::VL2_CMD_RS485_DISCOVER;
inline constexpr Command kRS485SetSlave = proto::packet::cmd::VL2_CMD_RS485_SET_SLAVE;
inline constexpr Command kRS485DiscoverEx = proto::packet::cmd::VL2_CMD_RS485_DISCOVER_EX;
inline constexpr Command kRS485SetSlaveEx = proto::packet::cmd::VL2_CMD_RS485_SET_SLAVE_EX;
inline constexpr Command kWiegandDiscover = proto::packet::cmd::VL2_CMD_WIEGAND_DISCOVER;
inline constexpr Command kAddWiegandDevice = proto::packet::cmd::VL2_CMD_ADD_WIEGAND_DEVICE;
inline constexpr Command kDelWiegandDevice = proto::packet::cmd::VL2_CMD_DEL_WIEGAND_DEVICE;
inline constexpr Command kGetWiegandDevice = proto::packet::cmd::VL2_CMD_GET_WIEGAND_DEVICE;
}  // namespace cmd

using proto::command::config::data::VL2RS485SlaveDevice;
using proto::command::config::data::VL2RS485SlaveDeviceEx;

// Per-device slave state, a slot of the device's state.
class SlaveBus {
 public:
  std::vector<std::uint32_t> WiegandFound() const;
  void SetWiegandFound(std::vector<std::uint32_t> ids);
  std::vector<std::uint32_t> WiegandRegistered() const;
  void SetWiegandRegistered(std::vector<std::uint32_t> ids);
  // Registers the ids not yet registered, in order; removes the ones given.
  void AddWiegand(const std::vector<std::uint32_t>& ids);
  void DeleteWiegand(const std::vector<std::uint32_t>& ids);

  std::vector<VL2RS485SlaveDevice> RS485Found() const;
  void SetRS485Found(std::vector<VL2RS485SlaveDevice> slaves);
  std::vector<VL2RS485SlaveDeviceEx> RS485FoundEx() const;
  void SetRS485FoundEx(std::vector<VL2RS485SlaveDeviceEx> slaves);

 private:
  mutable std::mutex mu_;
  std::vector<std::uint32_t> wiegandFound_;
  std::vector<std::uint32_t> wiegandRegistered_;
  std::vector<VL2RS485SlaveDevice> rs485Found_;
  std::vector<VL2RS485SlaveDeviceEx> rs485FoundEx_;
};

std::shared_ptr<SlaveBus> Slaves(DeviceState& state);

}  // namespace relvane::tools::devsim
