#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/voip/impl/voip_impl.h"
#include "proto/device/manager.h"

namespace relvane::proto::command::config {
class ConfigHandler;
}

namespace relvane::gateway::service::voip::impl {

// Reads and writes the VoIP record each device uses: the extended record
// (extended space, mask 0x100) when its capability record announces it, the
// legacy record (mask 0x40000) otherwise. Holds no state.
class DefaultVoipImpl final : public VoipImpl {
 public:
  DefaultVoipImpl(proto::device::DeviceManager& devMgr, proto::command::config::ConfigHandler& configCmdHandler)
      : devMgr(devMgr), configCmdHandler(configCmdHandler), devices(devMgr) {}

  QNEX_VOIP_VOIP_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::config::ConfigHandler& configCmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::voip::impl
