#pragma once

#include <span>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "util/cert/storage.h"

namespace relvane::gateway::service {

// One row of the registration table: a service's full name and what binds
// its adapter to the process-wide implementation of its domain. `certs` is
// the configuration's certificate section, directory resolved (only the
// certificate service reads it).
struct Registration {
  std::string_view name;
  grpc::Service* (*bind)(const util::cert::CertConfig& certs);
};

// The table, in the fixed order in which the services go on the server.
std::span<const Registration> Registrations();

// Puts the services on the RPC server in their fixed order, each adapter
// holding the process-wide implementation of its domain. Runs once, after the
// configuration has been loaded and before the server is built; the adapters
// live as long as the process.
void Init(grpc::ServerBuilder& builder, const util::cert::CertConfig& certs);

}  // namespace relvane::gateway::service
