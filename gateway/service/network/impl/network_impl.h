#pragma once

#include "service/network/network.svc.pb.h"

namespace relvane::gateway::service::network::impl {

// The network service: one operation per call of qnex.network.Network.
using NetworkImpl = qnex::network::NetworkImpl;

}  // namespace relvane::gateway::service::network::impl
