#pragma once

// Simulated devices that wait for the gateway, dialled in this process
// through the connect handler and linked into the process-wide connection
// table, for tests of the command handlers over real loopback links:
//
//   DeviceLinks links;
//   auto dev = links.Dial(701, 256);  // replies split to 256 bytes
//   handler.GetLog(dev.conn, 701, 0, 0);

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "proto/socket/connection/conn.h"
#include "tools/devsim/device.h"

namespace relvane::test {

struct LinkedDevice {
  std::unique_ptr<tools::devsim::Device> device;
  proto::socket::connection::ConnPtr conn;
};

// Several linked devices, and their links by device id (those dialled).
struct LinkedDeviceSet {
  std::vector<LinkedDevice> devices;
  std::map<std::uint32_t, proto::socket::connection::ConnPtr> conns;
};

class DeviceLinks {
 public:
  DeviceLinks() = default;
  ~DeviceLinks() { UnlinkAll(); }
  DeviceLinks(const DeviceLinks&) = delete;
  DeviceLinks& operator=(const DeviceLinks&) = delete;

  // A device with this id, listening on loopback, dialled and linked; its
  // replies split to `maxPacket` bytes when it is not 0. A step that fails
  // fails the test and leaves `conn` empty.
  LinkedDevice Dial(std::uint32_t id, std::uint32_t maxPacket = 0);
  // The same for a device made with these options (a small receive buffer,
  // say).
  LinkedDevice Dial(tools::devsim::Options opts);
  // A device for each of these ids, each dialled as Dial(id) does; a step
  // that fails fails the test and leaves its id out of `conns`.
  LinkedDeviceSet DialEach(const std::vector<std::uint32_t>& ids);
  // Drops every dialled device from the connection table, and waits until
  // their links are gone: nothing of them reads the process-wide settings
  // a test puts back after (a link the test still holds is left after a
  // few seconds).
  void UnlinkAll();

 private:
  std::vector<std::uint32_t> ids_;
  std::vector<std::weak_ptr<proto::socket::connection::Conn>> conns_;
};

}  // namespace relvane::test
