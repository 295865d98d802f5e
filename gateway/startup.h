#pragma once

#include <string>

namespace relvane::gateway {

// Runs the gateway after the configuration has been loaded: TLS credentials,
// device server, UDP socket, RPC server, master client. Returns the process
// exit status when serving ends or start-up fails.
int Start(const std::string& master_address);

}  // namespace relvane::gateway
