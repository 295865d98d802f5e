#pragma once

#include "service/network/network.impl.pb.h"

namespace relvane::gateway::service::network::impl {

// The network service: one operation per call of qnex.network.Network.
using NetworkImpl = qnex::network::NetworkImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
NetworkImpl& GetNetworkImpl();

}  // namespace relvane::gateway::service::network::impl
