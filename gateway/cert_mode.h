#pragma once

#include <string>

namespace relvane::gateway {

// The interactive certificate modes: `-c` (ca_and_server true) creates the CA
// and server certificates, `-cs` the server certificate alone. Returns the
// process exit status.
int RunCertificateMode(bool ca_and_server, const std::string& config_path);

}  // namespace relvane::gateway
