#pragma once

// What the kernel tells about the gateway's process: its figures in
// /proc/<pid>/status and its TCP connections, for tests that bound what the
// process holds.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "tests/support/gateway.h"

namespace relvane::test {

// A figure of /proc/<pid>/status ("Threads", "VmRSS" in KiB); -1 when absent.
long ProcStatus(pid_t pid, const std::string& key);

// The gateway's process: the one started with its configuration file; -1
// when there is none.
pid_t GatewayPid(const Gateway& gw);

// The process's established TCP connections to 127.0.0.1:port.
int ConnectionsTo(pid_t pid, std::uint16_t port);

// The highest VmRSS of the process while it lives, sampled every 50 ms.
class PeakRSS {
 public:
  explicit PeakRSS(pid_t pid);
  ~PeakRSS() { Stop(); }
  PeakRSS(const PeakRSS&) = delete;
  PeakRSS& operator=(const PeakRSS&) = delete;
  void Stop();
  long IdleMB() const { return idle_ / 1024; }
  long GrowthMB() const { return (peak_ - idle_) / 1024; }

 private:
  pid_t pid_;
  long idle_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// The environment (GatewayOptions::env) of a gateway whose freed memory goes
// back at once: the address sanitizer otherwise holds it in quarantine, and
// RSS would show what the process has freed as well as what it holds.
std::map<std::string, std::string> UnquarantinedEnv();

}  // namespace relvane::test
