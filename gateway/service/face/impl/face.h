#pragma once

#include "gateway/service/device_call.h"
#include "gateway/service/face/impl/face_impl.h"
#include "proto/command/config/config.h"
#include "proto/command/face/face.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::face::impl {

// Finds the device's connection and runs the face command or the
// configuration read or write, choosing the face record by the device's
// extended-face capability: NotFound for a device without a connection,
// Unimplemented for what only extended-face devices do, Internal for a
// failed command. Holds no state of its own.
class DefaultFaceImpl final : public FaceImpl {
 public:
  DefaultFaceImpl(proto::device::DeviceManager& devMgr, proto::command::face::FaceHandler& cmdHandler,
                  proto::command::config::ConfigHandler& configCmdHandler)
      : devMgr(devMgr), cmdHandler(cmdHandler), configCmdHandler(configCmdHandler), devices(devMgr) {}

  QNEX_FACE_FACE_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::face::FaceHandler& cmdHandler;
  proto::command::config::ConfigHandler& configCmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::face::impl
