#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/event/impl/event_impl.h"
#include "proto/command/event/event.h"
#include "proto/device/manager.h"

namespace relvane::proto::command::config {
class ConfigHandler;
}

namespace relvane::gateway::service::event::impl {

// Event logs, image logs and filters, monitoring switches and the real-time
// stream. Keeps no state: the devices hold logs and settings, the event
// command handler the registry of real-time channels.
class DefaultEventImpl final : public EventImpl {
 public:
  DefaultEventImpl(proto::device::DeviceManager& devMgr, proto::command::event::EventHandler& cmdHandler,
                   proto::command::config::ConfigHandler& configHandler)
      : devMgr(devMgr), cmdHandler(cmdHandler), configHandler(configHandler), devices(devMgr) {}

  QNEX_EVENT_EVENT_OVERRIDES
  grpc::Status SubscribeRealtimeLog(const qnex::event::SubscribeRealtimeLogRequest& req,
                                    std::unique_ptr<LogSource>* source) override;

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::event::EventHandler& cmdHandler;
  proto::command::config::ConfigHandler& configHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::event::impl
