#pragma once

#include "gateway/service/auth/impl/auth_impl.h"

namespace relvane::gateway::service::auth {

// Forwards every call to the implementation with the request alone.
using authServer = qnex::auth::AuthAdapter<impl::AuthImpl>;

}  // namespace relvane::gateway::service::auth
