#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/support/server_interceptor.h>

// The last bound of a status message, where statuses leave the RPC server.
//
// A status message travels in a header of the reply, percent-encoded (every
// byte outside printable ASCII, and '%', as three), and a client on gRPC's
// default settings refuses a header block above 8 KiB: the call then fails
// with RESOURCE_EXHAUSTED and the client learns nothing, after the server has
// spent seconds encoding megabytes. Refusals quote request values by a
// bounded part already; this keeps any message that does not within
// kMaxStatusMessage encoded bytes, whatever built it, and leaves room for the
// status details (gateway/service/multi.cpp keeps those within 7 KiB).
namespace relvane::gateway::service {

inline constexpr std::size_t kMaxStatusMessage = 2048;

// The bytes a message takes on the wire once percent-encoded.
std::size_t EncodedStatusSize(std::string_view message);

// The message whole while its encoded form fits kMaxStatusMessage; else its
// first bytes, cut at a character boundary, and "... (<N> bytes)".
std::string CapStatusMessage(std::string_view message);

// The server interceptor that applies CapStatusMessage to every status sent,
// but for server streams, which apply it where they finish.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> StatusCapInterceptor();

}  // namespace relvane::gateway::service
