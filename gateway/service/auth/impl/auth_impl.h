#pragma once

#include "service/auth/auth.impl.pb.h"

namespace relvane::gateway::service::auth::impl {

// The authentication service: one operation per call of qnex.auth.Auth.
using AuthImpl = qnex::auth::AuthImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
AuthImpl& GetAuthImpl();

}  // namespace relvane::gateway::service::auth::impl
