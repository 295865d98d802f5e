#pragma once

#include "service/auth/auth.svc.pb.h"

namespace relvane::gateway::service::auth::impl {

// The authentication service: one operation per call of qnex.auth.Auth.
using AuthImpl = qnex::auth::AuthImpl;

}  // namespace relvane::gateway::service::auth::impl
