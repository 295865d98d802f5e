#pragma once

#include <cstdint>
#include <vector>

#include "gateway/service/multi.h"
#include "proto/command/user/user.h"
#include "service/user/user.impl.pb.h"

namespace relvane::gateway::service::user::impl {

// The user service: one operation per call of qnex.user.User, and the two
// group steps of EnrollMulti and UpdateMulti, which send the users, as
// records for one kind of device (with extended faces or not), to every
// device of a group, on the links the group was looked up on. The records
// are built only when the group has a connected device, one user at a time.
class UserImpl : public qnex::user::UserImpl {
 public:
  using UserList = google::protobuf::RepeatedPtrField<qnex::user::UserInfo>;
  // Appends the devices' errors; no status.
  virtual void EnrollMultiInt(const proto::command::user::ConnTable& conns, const UserList& users, bool faceEx,
                              bool overwrite, ErrorResponses* entries) = 0;
  virtual void UpdateMultiInt(const proto::command::user::ConnTable& conns, const UserList& users, bool faceEx,
                              ErrorResponses* entries) = 0;
};

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
UserImpl& GetUserImpl();

}  // namespace relvane::gateway::service::user::impl
