/*
 * Checks the text form of a peer's address, with IPv4-mapped IPv6 peers written as plain IPv4, and
 * the cutting of a port off such text.
 */
#include <gtest/gtest.h>

#include "proto/socket/address.h"

namespace relvane::proto::socket {
namespace {

TEST(RemoteAddress, DualStackPeersAreGivenInIpv4Form) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::1", "::1"},
      {"fe80::1", "fe80::1"},
  };
  for (const auto& c : cases) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address(c.addr), 51212);
    EXPECT_EQ(RemoteAddrText(ep), c.want) << c.addr;
  }
}

TEST(RemoteAddress, StripPortKeepsTextBeforeFirstColonUnlessItLeads) {
  EXPECT_EQ(StripPort("192.168.0.5:51212"), "192.168.0.5");
  EXPECT_EQ(StripPort("host"), "host");
  // A colon at index 0 leaves the text whole, where a cut there would give an empty address.
  EXPECT_EQ(StripPort(":51212"), ":51212");
  EXPECT_EQ(StripPort(""), "");
}

}  // namespace
}  // namespace relvane::proto::socket
