#pragma once

#include "gateway/service/network/impl/network_impl.h"

namespace relvane::gateway::service::network {

// Forwards every call to the implementation with the request alone.
using networkServer = qnex::network::NetworkAdapter<impl::NetworkImpl>;

}  // namespace relvane::gateway::service::network
