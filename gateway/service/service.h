#pragma once

#include <grpcpp/grpcpp.h>

namespace relvane::gateway::service {

// Puts the services on the RPC server in their fixed order, each adapter
// holding the process-wide implementation of its domain. Runs once, after the
// configuration has been loaded and before the server is built; the adapters
// live as long as the process.
void Init(grpc::ServerBuilder& builder);

}  // namespace relvane::gateway::service
