#include "proto/socket/address.h"

#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "util/log/log.h"

namespace relvane::proto::socket {

std::string AddressText(const asio::ip::address& addr) {
  if (addr.is_v6()) {
    const auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    // A plain IPv6 peer keeps its address text without brackets or scope.
    return asio::ip::address_v6(v6.to_bytes()).to_string();
  }
  return addr.to_string();
}

std::string RemoteAddrText(const asio::ip::tcp::endpoint& peer) { return AddressText(peer.address()); }

std::string StripPort(std::string_view text) {
  auto pos = text.find(':');
  if (pos != std::string_view::npos && pos >= 1) return std::string(text.substr(0, pos));
  return std::string(text);
}

std::string GetOutboundIP() {
  asio::io_context io;
  asio::ip::udp::socket sock(io);
  std::error_code ec;
  // Any routable address serves: connecting a UDP socket only picks the
  // route and the local address.
  const asio::ip::udp::endpoint probe(asio::ip::make_address_v4("198.51.100.1"), 80);
  sock.open(asio::ip::udp::v4(), ec);
  if (!ec) sock.connect(probe, ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = sock.local_endpoint(ec);
  if (ec) {
    util::log::Error(fmt::format("Cannot find local IP: {}", ec.message()));
    return {};
  }
  sock.close(ec);
  return AddressText(local.address());
}

}  // namespace relvane::proto::socket
