#pragma once

// What one client can make the gateway hold (loadctl unread-streams and
// uploads): the gateway's resident memory while the client is at it, after it
// has gone, and how soon the gateway sees the ends of its calls.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace relvane::bench {

struct UnreadOptions {
  int port = 0;
  std::string ca;
  int streams = 1000;      // real-time streams, never read
  int channels = 8;        // connections they are spread over
  int queueSize = 65536;   // each stream's queue in the gateway
  double secs = 40;        // how long they stay open
  double afterSecs = 30;   // how long the gateway is watched after the cancels
  int gatewayPid = 0;      // for its RSS
  // The client's library takes every message as it comes (a read always
  // waiting on each stream) while the application looks at none.
  bool take = false;
  // The gateway's log (level 3 or more): each end of a real-time stream that
  // the gateway has seen is one line of it.
  std::string log;
};

// Opens the streams, reads none (or, with `take`, lets the library take
// every message and throws it away), cancels every one and closes the channels;
// prints the figures. The exit status of the subcommand.
int UnreadStreams(const UnreadOptions& o);

struct ShareOptions {
  int port = 0;
  std::string ca;
  int victimStreams = 16;    // one client's streams, on one connection
  int hogStreams = 4080;     // another client's streams ...
  int hogConnections = 510;  // ... over this many connections
  int moreConnections = 50;  // further connections that client opens, each with its per-connection number of streams
};

// Opens the first client's streams, then the other client's, then its further
// connections' streams (all real-time streams with a filter no device
// matches, each with a read waiting, so an end is seen at once); prints how
// many of each are open and how many ended, by status code.
int StreamShare(const ShareOptions& o);

struct UploadOptions {
  int port = 0;
  std::string ca;
  int calls = 32;                      // UpgradeFirmware calls in flight at once
  unsigned device = 1;                 // the device they name
  std::size_t bytes = std::size_t{32} << 20;  // the image of each
  double deadlineSecs = 60;
  double afterSecs = 10;  // how long the gateway is watched after the last call ended
  int gatewayPid = 0;
};

// Starts the calls at once on one channel and waits for every one to end;
// prints the gateway's peak RSS meanwhile, its RSS after, and how the calls
// ended.
int Uploads(const UploadOptions& o);

struct MultiUploadOptions {
  int port = 0;
  std::string ca;
  std::vector<std::uint32_t> devices;          // the devices the call names
  std::size_t bytes = std::size_t{8} << 20;  // the image
  double deadlineSecs = 10;
  double afterSecs = 4;  // when the last RSS is taken, counted from the call's end
  int gatewayPid = 0;
};

// One UpgradeFirmwareMulti of the image to every device, with the deadline;
// prints the gateway's RSS just before the call, its peak while the call
// runs (sampled every 20 ms), at the call's end and `afterSecs` after it,
// and how the call ended.
int MultiUploadMemory(const MultiUploadOptions& o);

}  // namespace relvane::bench
