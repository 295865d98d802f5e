#pragma once

#include "service/udp/udp.impl.pb.h"

namespace relvane::gateway::service::udp::impl {

// The IP set-up over UDP: one operation per call of qnex.udp.UDP.
using UdpImpl = qnex::udp::UDPImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
UdpImpl& GetUdpImpl();

}  // namespace relvane::gateway::service::udp::impl
