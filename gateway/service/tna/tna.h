#pragma once

#include "gateway/service/tna/impl/tna_impl.h"

namespace relvane::gateway::service::tna {

// Forwards every call to the implementation with the request alone.
using tnaServer = qnex::tna::TNAAdapter<impl::TNAImpl>;

}  // namespace relvane::gateway::service::tna
