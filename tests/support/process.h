#pragma once

// What the kernel tells about the gateway's process: its figures in
// /proc/<pid>/status and its TCP connections, for tests that bound what the
// process holds.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/support/gateway.h"

namespace relvane::test {

// A figure of /proc/<pid>/status ("Threads", "VmRSS" in KiB); -1 when absent.
long ProcStatus(pid_t pid, const std::string& key);

// The gateway's process: the one started with its configuration file; -1
// when there is none.
pid_t GatewayPid(const Gateway& gw);

// The process's established TCP connections to 127.0.0.1:port.
int ConnectionsTo(pid_t pid, std::uint16_t port);

}  // namespace relvane::test
