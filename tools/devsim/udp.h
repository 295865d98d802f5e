#pragma once

// The UDP side of simulated devices: answers the search broadcast and the IP
// configuration get and set on device port 51210, for every device added to
// it, from their states (the IP records 0x4 and 0x400000). One responder
// serves many devices on one socket, as devices behind one address would be
// seen by a search.
//
// Searches are broadcast: a responder that must hear them binds the wildcard
// address inside a private network namespace. Tests that only unicast bind a
// loopback address and a free port.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/devsim/device.h"

namespace relvane::tools::devsim {

inline constexpr std::uint16_t kDeviceUdpPort = 51210;
inline constexpr std::size_t kUdpDatagramSize = 1024;

// A datagram as the responder received it.
struct UdpRequest {
  Header header;
  Bytes payload;  // PayloadSize bytes
  std::string fromAddress;
  std::uint16_t fromPort = 0;
};

// Misbehaviour of the responder, for one command or for all.
struct UdpFault {
  std::optional<std::uint16_t> code;  // reply with this result code
  bool noReply = false;
  bool duplicate = false;  // every reply twice
};

// The 32-byte search reply record of a device.
Bytes SearchRecord(const DeviceState& state);
// The 1024-byte datagram of a packet: header, payload, zeros.
Bytes UdpDatagram(Header header, ByteSpan payload);

class UdpResponder {
 public:
  explicit UdpResponder(Runtime& runtime = DefaultRuntime());
  ~UdpResponder();
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  // Binds and starts answering; returns the bound port.
  util::err::Result<std::uint16_t> Bind(const std::string& address = "0.0.0.0",
                                        std::uint16_t port = kDeviceUdpPort);
  void Close();

  // Answers for this device from now on (its state is shared, not copied).
  void Add(Device& device);
  void Add(std::shared_ptr<DeviceState> state);

  void SetFault(UdpFault fault);
  void SetFault(std::uint16_t command, UdpFault fault);
  void ClearFaults();

  std::vector<UdpRequest> Requests() const;
  std::optional<UdpRequest> WaitFor(const std::function<bool(const UdpRequest&)>& pred,
                                    std::chrono::milliseconds timeout = 5s) const;
  // Sends a datagram as it is from the responder's socket (a stray reply...).
  util::err::Status SendTo(const std::string& address, std::uint16_t port, Bytes datagram);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace relvane::tools::devsim
