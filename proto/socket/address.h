#pragma once

#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

namespace relvane::proto::socket {

// The device address of a peer: its IP address without the port. An IPv4
// peer seen through a dual-stack listener is given in its IPv4 form
// ("127.0.0.1", not "::ffff:127.0.0.1"), so filters and lists match what a
// client writes.
std::string RemoteAddrText(const asio::ip::tcp::endpoint& peer);
std::string AddressText(const asio::ip::address& addr);

// The reduction of an "address:port" text: the text before the first colon
// when that colon is not the first character, the whole text otherwise.
std::string StripPort(std::string_view text);

// The local address the system would use to reach the internet; empty (and
// "Cannot find local IP: %v" logged) when none can be found. Nothing is sent.
std::string GetOutboundIP();

}  // namespace relvane::proto::socket
