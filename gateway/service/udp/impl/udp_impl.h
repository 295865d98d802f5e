#pragma once

#include "service/udp/udp.svc.pb.h"

namespace relvane::gateway::service::udp::impl {

// The IP set-up over UDP: one operation per call of qnex.udp.UDP.
using UdpImpl = qnex::udp::UDPImpl;

}  // namespace relvane::gateway::service::udp::impl
