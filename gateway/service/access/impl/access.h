#pragma once

#include "gateway/service/access/impl/access_impl.h"
#include "gateway/service/device_call.h"
#include "proto/command/access/handler.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::access::impl {

// Lists, adds and deletes the access groups, access levels and floor levels
// of one device or of several at once. Keeps nothing between calls.
class DefaultAccessImpl final : public AccessImpl {
 public:
  DefaultAccessImpl(proto::device::DeviceManager& devMgr, proto::command::access::AccessHandler& cmdHandler)
      : devMgr(devMgr), cmdHandler(cmdHandler), devices(devMgr) {}

  QNEX_ACCESS_ACCESS_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::access::AccessHandler& cmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::access::impl
