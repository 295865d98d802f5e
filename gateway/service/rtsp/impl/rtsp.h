#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/rtsp/impl/rtsp_impl.h"
#include "proto/device/manager.h"

namespace relvane::proto::command::config {
class ConfigHandler;
}

namespace relvane::gateway::service::rtsp::impl {

// Reads and writes the RTSP record (extended space, mask 0x80) of any device
// it is asked about; the record is built whole from the request. Holds no
// state.
class DefaultRtspImpl final : public RtspImpl {
 public:
  DefaultRtspImpl(proto::device::DeviceManager& devMgr, proto::command::config::ConfigHandler& configCmdHandler)
      : devMgr(devMgr), configCmdHandler(configCmdHandler), devices(devMgr) {}

  QNEX_RTSP_RTSP_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::config::ConfigHandler& configCmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::rtsp::impl
