#pragma once

#include <functional>

#include "gateway/service/device_call.h"
#include "gateway/service/record_lock.h"
#include "gateway/service/user/impl/user_impl.h"
#include "proto/command/user/ext/ext.h"
#include "proto/command/user/user.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::user::impl {

// Checks each request, finds the devices, converts users to records and
// back and runs the user commands. Extended faces and the extended setting
// go to a device by its extended-face capability on one device, by its type
// on many; a capability question that fails fails the call. A call looks
// its devices up once and takes every step on those links. Every writer of users (enrol, update, delete and the setters of
// one part, which read the users and enrol them again) holds the device's
// user lock through its commands, so no write lands between a setter's read
// and its write and gets undone. Holds no state of its own.
class DefaultUserImpl final : public UserImpl {
 public:
  DefaultUserImpl(proto::device::DeviceManager& devMgr, proto::command::user::UserHandler& cmdHandler,
                  proto::command::user::ext::UserExtHandler& extCmdHandler, RecordLocks& locks)
      : devMgr(devMgr), cmdHandler(cmdHandler), extCmdHandler(extCmdHandler), locks(locks), devices(devMgr) {}

  QNEX_USER_USER_OVERRIDES

  void EnrollMultiInt(const proto::command::user::ConnTable& conns, const UserList& users, bool faceEx, bool overwrite,
                      ErrorResponses* entries) override;
  void UpdateMultiInt(const proto::command::user::ConnTable& conns, const UserList& users, bool faceEx,
                      ErrorResponses* entries) override;

 private:
  using Conn = DeviceCall::Conn;
  using ConnTable = DeviceCall::ConnTable;
  using DeviceErrors = DeviceCall::DeviceErrors;

  // A setter's command on one device, or on the connected ones of `ids`:
  // a user the device does not hold answers NotFound (code 5 per device).
  grpc::Status RunSetter(std::uint32_t deviceID, const std::function<util::err::Status(const Conn&)>& command);
  grpc::Status RunSetterMulti(const std::vector<std::uint32_t>& ids, ErrorResponses* entries,
                              const std::function<DeviceErrors(const ConnTable&)>& command);

  proto::device::DeviceManager& devMgr;
  proto::command::user::UserHandler& cmdHandler;
  proto::command::user::ext::UserExtHandler& extCmdHandler;
  RecordLocks& locks;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::user::impl
