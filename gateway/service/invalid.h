#pragma once

#include <grpcpp/support/status.h>

#include "util/err/error.h"

// The answers to requests that are refused before any device is contacted.
namespace relvane::gateway::service {

// InvalidArgument with the check's text.
inline grpc::Status Invalid(const util::err::Error& e) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, e.Text());
}

// A request to write a configuration that carries none has nothing to write.
inline constexpr const char* kNoConfigText = "Config should not be null";
inline grpc::Status NoConfig() { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kNoConfigText); }

}  // namespace relvane::gateway::service
