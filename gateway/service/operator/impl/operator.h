#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/operator/impl/operator_impl.h"
#include "proto/command/operator/operator.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::operator_::impl {

// Lists, adds and deletes a device's operators through the operator
// commands. Holds no state of its own.
class DefaultOperatorImpl final : public OperatorImpl {
 public:
  DefaultOperatorImpl(proto::device::DeviceManager& devMgr, proto::command::operator_::OperatorHandler& cmdHandler)
      : devMgr(devMgr), cmdHandler(cmdHandler), devices(devMgr) {}

  QNEX_OPERATOR_OPERATOR_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::operator_::OperatorHandler& cmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::operator_::impl
