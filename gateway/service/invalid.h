#pragma once

#include <grpcpp/support/status.h>

#include "util/err/error.h"

// The answers to requests that are refused before any device is contacted.
namespace relvane::gateway::service {

// InvalidArgument with the check's text.
inline grpc::Status Invalid(const util::err::Error& e) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, e.Text());
}

// A change of the slave registry that would place a slave under a second
// parent: FailedPrecondition with the registry's text ("Slave device 5000
// is held by device 1001"). The client first takes the slave off its parent.
inline grpc::Status SlaveHeld(const util::err::Error& e) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, e.Text());
}

// A request to write a configuration that carries none has nothing to write.
inline constexpr const char* kNoConfigText = "Config should not be null";
inline grpc::Status NoConfig() { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kNoConfigText); }

}  // namespace relvane::gateway::service
