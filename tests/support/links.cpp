/*
 * Sets up real loopback links between simulated devices and the process-wide connection table.
 * Dial starts a device on a port the system picks, has the connect handler dial it, and looks the
 * link up by device id. The object keeps only ids and weak references, so UnlinkAll can tell when
 * the last owner of a link has let go.
 */
#include "tests/support/links.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proto/device/connect/connect.h"
#include "proto/socket/connection/connection.h"

namespace relvane::test {

LinkedDevice DeviceLinks::Dial(std::uint32_t id, std::uint32_t maxPacket) {
  tools::devsim::Options opts;
  opts.id = id;
  opts.replyMaxPacketSize = maxPacket;
  return Dial(std::move(opts));
}

LinkedDevice DeviceLinks::Dial(tools::devsim::Options opts) {
  // The id is copied first because opts is moved into the device on the next line.
  const std::uint32_t id = opts.id;
  LinkedDevice l{std::make_unique<tools::devsim::Device>(std::move(opts)), nullptr};
  auto port = l.device->Listen("127.0.0.1", 0);
  EXPECT_TRUE(port) << port.error().Text();
  if (!port) return l;
  auto info = proto::device::connect::GetConnectHandler().Connect(fmt::format("127.0.0.1:{}", *port));
  EXPECT_TRUE(info) << info.error().Text();
  auto conn = proto::socket::connection::GetConnectionHandler().GetConn(id);
  EXPECT_TRUE(conn) << conn.error().Text();
  if (conn) l.conn = *conn;
  ids_.push_back(id);
  conns_.push_back(l.conn);
  return l;
}

LinkedDeviceSet DeviceLinks::DialEach(const std::vector<std::uint32_t>& ids) {
  LinkedDeviceSet set;
  for (auto id : ids) {
    set.devices.push_back(Dial(id));
    if (set.devices.back().conn) set.conns.emplace(id, set.devices.back().conn);
  }
  return set;
}

void DeviceLinks::UnlinkAll() {
  for (auto id : ids_) proto::socket::connection::GetConnectionHandler().DeleteByID(id);
  ids_.clear();
  // One deadline covers all the links together, so several links still held cost five seconds in
  // total, not five each.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& c : conns_) {
    while (!c.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Letting go of the last weak reference orders what the link's threads
    // did before (see AwaitGone in tests/proto/socket/link_peer.h).
    c.reset();
  }
  conns_.clear();
}

}  // namespace relvane::test
