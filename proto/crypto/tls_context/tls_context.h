#pragma once

#include <memory>

#include <asio/ssl/context.hpp>

// The gateway's TLS settings towards devices: the gateway is always the TLS
// server, on accepted links and on links it dials itself.
namespace relvane::proto::crypto::tls_context {

// A server context with the certificate and key from the certificate
// directory (loaded on the first successful call and kept for the process),
// TLS 1.2 or later, no client certificate asked for. Null when the pair
// cannot be loaded (logged "Cannot load the server certificate: %v %+v");
// the next call tries again.
std::shared_ptr<asio::ssl::context> GetTLSConfig();

}  // namespace relvane::proto::crypto::tls_context
