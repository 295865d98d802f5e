#pragma once

#include <string>
#include <vector>

#include "gateway/cmdline.h"
#include "gateway/config/config.h"

namespace relvane::gateway {

// Loads the configuration file (InitConfig). Returns the process-wide record,
// which holds the file's values or, when success is false, the defaults.
config::GatewayConfig& GetGatewayConfig(const std::string& path, bool* success);

// Writes the usage text to standard output.
void PrintUsage();

// Loads the configuration, settles the log level, logs the start message and
// runs the start-up sequence; returns its exit status.
int RunGateway(const Options& options);

// The entry point: parses the arguments (program name first), selects the
// mode and returns the process exit status.
int Main(const std::vector<std::string>& argv);

}  // namespace relvane::gateway
