#pragma once

#include <cstdint>
#include <vector>

#include "gateway/service/multi.h"
#include "proto/command/user/user.h"
#include "service/user/user.svc.pb.h"

namespace relvane::gateway::service::user::impl {

// The user service: one operation per call of qnex.user.User, and the two
// group steps of EnrollMulti and UpdateMulti, which send users already
// converted for one kind of device to every device of a group.
class UserImpl : public qnex::user::UserImpl {
 public:
  // Appends "Not found" entries and the devices' errors; no status.
  virtual void EnrollMultiInt(const std::vector<std::uint32_t>& deviceIDs, const proto::command::user::Users& users,
                              bool overwrite, ErrorResponses* entries) = 0;
  virtual void UpdateMultiInt(const std::vector<std::uint32_t>& deviceIDs, const proto::command::user::Users& users,
                              ErrorResponses* entries) = 0;
};

}  // namespace relvane::gateway::service::user::impl
