#pragma once

#include <grpcpp/grpcpp.h>

#include "util/cert/storage.h"

namespace relvane::gateway::service {

// Puts the services on the RPC server in their fixed order, each adapter
// holding the process-wide implementation of its domain. Runs once, after the
// configuration has been loaded and before the server is built; the adapters
// live as long as the process.
// `certs` is the configuration's certificate section, directory resolved.
void Init(grpc::ServerBuilder& builder, const util::cert::CertConfig& certs);

}  // namespace relvane::gateway::service
