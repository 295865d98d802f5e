#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/schedule/impl/schedule_impl.h"
#include "proto/command/schedule/handler.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::schedule::impl {

// Lists, adds and deletes the schedules and holiday groups of one device or
// of several at once. Holiday groups are validated, and a request carrying a
// time or recurrence wider than its record field is refused, before any
// device is contacted. Keeps nothing between calls.
class DefaultScheduleImpl final : public ScheduleImpl {
 public:
  DefaultScheduleImpl(proto::device::DeviceManager& devMgr, proto::command::schedule::ScheduleHandler& cmdHandler)
      : devMgr(devMgr), cmdHandler(cmdHandler), devices(devMgr) {}

  QNEX_SCHEDULE_SCHEDULE_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::schedule::ScheduleHandler& cmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::schedule::impl
