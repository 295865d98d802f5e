#pragma once

#include "gateway/service/user/impl/user_impl.h"

namespace relvane::gateway::service::user {

// Forwards every call to the implementation with the request alone.
using userServer = qnex::user::UserAdapter<impl::UserImpl>;

}  // namespace relvane::gateway::service::user
