#pragma once

// Simulated devices against a gateway started by the harness.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "service/connect/connect.grpc.pb.h"
#include "tests/support/gateway.h"
#include "tools/devsim/device.h"

namespace relvane::test {

// Options for a device that connects to the gateway: plain TCP with the
// cipher, or TLS checked against the test CA.
tools::devsim::Options DeviceOptions(const Gateway& gw, std::uint32_t id, std::uint32_t type = 2, bool tls = false);

// A device that connects to the gateway's device server and waits for the
// handshake. The accept filter decides what happens next.
std::unique_ptr<tools::devsim::Device> ConnectDevice(const Gateway& gw, std::uint32_t id, std::uint32_t type = 2,
                                                     bool tls = false);

// Admits every device that connects from now on.
void AllowAll(const Gateway& gw);

// The gateway's view of one device, or nothing when it is not in the table.
std::optional<qnex::connect::DeviceInfo> FindDevice(const Gateway& gw, std::uint32_t id);

// Waits until the device is in the table with this status.
bool WaitStatus(const Gateway& gw, std::uint32_t id, qnex::connect::Status status,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until the gateway lists each device as connected over the transport
// the device uses (TCP_CONNECTED or TLS_CONNECTED); the failure names the
// first device that is not.
::testing::AssertionResult WaitConnected(const Gateway& gw,
                                         std::initializer_list<const tools::devsim::Device*> devices,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until the device has left the table.
bool WaitGone(const Gateway& gw, std::uint32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A status stream read on a thread of its own; changes are collected in the
// order they arrive. The constructor returns once the gateway has registered
// the subscription, so every later change reaches it.
class StatusWatcher {
 public:
  explicit StatusWatcher(const Gateway& gw, std::int32_t queueSize = 64);
  ~StatusWatcher();
  StatusWatcher(const StatusWatcher&) = delete;
  StatusWatcher& operator=(const StatusWatcher&) = delete;

  std::vector<qnex::connect::StatusChange> Changes() const;
  // Waits for a change of this device to this status.
  bool WaitFor(std::uint32_t id, qnex::connect::Status status,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits for the gateway to end the stream; its final status.
  std::optional<grpc::Status> WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends the stream from the client side and returns its final status.
  grpc::Status Cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace relvane::test
