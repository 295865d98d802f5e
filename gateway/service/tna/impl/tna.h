/*
 * Declares the attendance service, which answers each request by running a config or event command
 * on the device the request names, with DeviceCall handling the device lookup.
 */
#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/tna/impl/tna_impl.h"
#include "proto/device/manager.h"

namespace relvane::proto::command::config {
class ConfigHandler;
}
namespace relvane::proto::command::event {
class EventHandler;
}

namespace relvane::gateway::service::tna::impl {

// Attendance settings of devices and their attendance and job-code logs.
// Keeps no state.
class DefaultTNAImpl final : public TNAImpl {
 public:
  DefaultTNAImpl(proto::device::DeviceManager& devMgr, proto::command::config::ConfigHandler& configCmdHandler,
                 proto::command::event::EventHandler& eventCmdHandler)
      : devMgr(devMgr), configCmdHandler(configCmdHandler), eventCmdHandler(eventCmdHandler), devices(devMgr) {}

  QNEX_TNA_TNA_OVERRIDES

 private:
  // Held by reference, so the manager and both handlers must outlive this object, which GetTNAImpl
  // keeps in a function-local static.
  proto::device::DeviceManager& devMgr;
  proto::command::config::ConfigHandler& configCmdHandler;
  proto::command::event::EventHandler& eventCmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::tna::impl
