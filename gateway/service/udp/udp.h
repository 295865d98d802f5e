#pragma once

#include "gateway/service/udp/impl/udp_impl.h"

namespace relvane::gateway::service::udp {

// Forwards every call to the implementation with the request alone.
using udpServer = qnex::udp::UDPAdapter<impl::UdpImpl>;

}  // namespace relvane::gateway::service::udp
