#pragma once

#include "proto/command/config/data/settings.h"
#include "service/auth/auth.pb.h"
#include "util/err/error.h"

namespace relvane::gateway::service::auth::impl {

inline constexpr std::size_t kMaxOperators = proto::command::config::data::kMaxOperators;

// No config, more than 10 operators, or an operator id longer than the
// record's field; the failure is logged.
util::err::Status validateAuthConfig(const qnex::auth::AuthConfig* config);

// Fresh records filled from the message: the plain one takes the schedules of
// modes 0..10, the extended one those of 11..127. A mode beyond 127, or a
// value that its field cannot hold whole, fails.
util::err::Result<proto::command::config::data::VL2AuthConfig> convertToVL2AuthConfig(
    const qnex::auth::AuthConfig& config);
util::err::Result<proto::command::config::data::VL2AuthConfigEx> convertToVL2AuthConfigEx(
    const qnex::auth::AuthConfig& config);

// Both records, for calls that learn only per device which one it takes: the
// request must fit both before any device is written.
struct AuthRecords {
  proto::command::config::data::VL2AuthConfig Plain;
  proto::command::config::data::VL2AuthConfigEx Ext;
};
util::err::Result<AuthRecords> convertToVL2AuthRecords(const qnex::auth::AuthConfig& config);

qnex::auth::AuthConfig convertFromVL2AuthConfig(const proto::command::config::data::VL2AuthConfig& rec);
qnex::auth::AuthConfig convertFromVL2AuthConfigEx(const proto::command::config::data::VL2AuthConfigEx& rec);

}  // namespace relvane::gateway::service::auth::impl
