#pragma once

// The DisconnectAll wave with status streams open (loadctl status-wave): how
// long the devices take to come back, how long unary calls wait meanwhile,
// and whether every stream gets every change.

#include <string>

namespace relvane::bench {

struct WaveOptions {
  int port = 0;
  std::string ca;
  int devices = 0;       // connected before the wave, and again after it
  int streams = 0;       // status streams that read every change
  int queueSize = 65536;  // each stream's queue in the gateway
  // Streams and probes share one connection to the gateway instead of one
  // connection each.
  bool shared = false;
  int gatewayPid = 0;    // for the gateway's CPU time and its split by thread
  double maxSecs = 120;  // the longest wait for the devices and the streams
  int paceMs = 10;       // pause between two calls of a probe
};

// Runs one wave and prints its figures; the exit status of the subcommand.
int StatusWave(const WaveOptions& o);

}  // namespace relvane::bench
