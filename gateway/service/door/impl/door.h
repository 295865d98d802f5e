#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/door/impl/door_impl.h"
#include "proto/command/door/handler.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::door::impl {

// Lists, adds and deletes the doors of one device, reads their status and
// locks, unlocks, releases and alarms them. A request carrying a value wider
// than the device field it travels in is refused before the device is
// contacted. Keeps nothing between calls.
class DefaultDoorImpl final : public DoorImpl {
 public:
  DefaultDoorImpl(proto::device::DeviceManager& devMgr, proto::command::door::DoorHandler& cmdHandler)
      : devMgr(devMgr), cmdHandler(cmdHandler), devices(devMgr) {}

  QNEX_DOOR_DOOR_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::door::DoorHandler& cmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::door::impl
