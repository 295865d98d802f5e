#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/lift/impl/lift_impl.h"
#include "proto/command/lift/handler.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::lift::impl {

// Lists, adds and deletes the lifts of one device, reads their status, sets
// their alarms and activates, deactivates and releases their floors. Added
// lifts are validated, and a request carrying a value wider than the device
// field it travels in is refused, before the device is contacted.
class DefaultLiftImpl final : public LiftImpl {
 public:
  DefaultLiftImpl(proto::device::DeviceManager& devMgr, proto::command::lift::LiftHandler& cmdHandler)
      : devMgr(devMgr), cmdHandler(cmdHandler), devices(devMgr) {}

  QNEX_LIFT_LIFT_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::lift::LiftHandler& cmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::lift::impl
