#include "proto/device/connect/connect.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "proto/config/config.h"
#include "proto/crypto/server/server.h"
#include "proto/socket/io/io.h"
#include "proto/socket/limits.h"
#include "util/log/log.h"

namespace relvane::proto::device::connect {

namespace {

using socket::connection::Conn;
using socket::connection::ConnectionEventType;
using util::err::Error;
using util::err::Fail;
using util::err::Result;

// Splits "host:port" ("[v6]:port" for IPv6) and resolves it to one endpoint.
Result<asio::ip::tcp::endpoint> ResolveTCP(const std::string& address) {
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return Fail(fmt::format("address {}: missing ']' in address", address));
    host = address.substr(1, close - 1);
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Fail(fmt::format("address {}: missing port in address", address));
    }
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return Fail(fmt::format("address {}: missing port in address", address));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) return Fail(fmt::format("address {}: too many colons in address", address));
  }
  if (port.empty()) port = "0";
  if (host.empty()) {
    unsigned p = 0;
    auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (perr != std::errc() || ptr != port.data() + port.size() || p > 65535) {
      return Fail(fmt::format("lookup {}: invalid port", address));
    }
    return asio::ip::tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(p));
  }
  std::error_code ec;
  asio::ip::tcp::resolver resolver(socket::io::GetIoContext());
  auto results = resolver.resolve(host, port, ec);
  if (ec) return Fail(fmt::format("lookup {}: {}", address, ec.message()));
  if (results.empty()) return Fail(fmt::format("lookup {}: no such host", address));
  return results.begin()->endpoint();
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

Result<SystemInfo> DefaultConnectHandler::Dial(const std::string& address, bool tls) {
  // 1. The device's address.
  auto remote = ResolveTCP(address);
  if (!remote) {
    Error e = util::err::Wrap("Cannot resolve the device address", remote.error());
    util::log::Error(e.Text());
    return Fail(e);
  }
  // 2. The local address: device_server.ip with any port.
  const std::string ip = config::GetServerConfig().IP;
  std::optional<asio::ip::tcp::endpoint> local;
  std::string localText = "<nil>";
  if (ip.empty()) {
    localText = ":0";
  } else {
    auto l = ResolveTCP(ip.find(':') != std::string::npos && ip.front() != '[' ? "[" + ip + "]:0" : ip + ":0");
    if (!l) {
      util::log::Error(util::err::Wrap("Cannot resolve the server address", l.error()).Text());
    } else {
      local = *l;
      localText = EndpointText(*l);
    }
  }
  util::log::Trace(tls ? fmt::format("Trying to connect SSL to {} from {}", EndpointText(*remote), localText)
                       : fmt::format("Trying to connect to {} from {}", EndpointText(*remote), localText));

  // 3. The dial, bound to the local address; the system's connect time-out
  // applies.
  asio::ip::tcp::socket sock(socket::io::GetIoContext());
  std::error_code ec;
  sock.open(remote->protocol(), ec);
  if (!ec && local) sock.bind(*local, ec);
  if (!ec) sock.connect(*remote, ec);
  if (ec) {
    Error e = util::err::Wrap("Cannot connect to the device",
                              Error(fmt::format("dial tcp {}: {}", EndpointText(*remote), ec.message())));
    util::log::Error(e.Text());
    std::error_code ignored;
    sock.close(ignored);
    return Fail(e);
  }

  ConnPtr conn;
  proto::packet::VL2Handshake own{};
  if (tls) {
    conn = Conn::NewTLS(std::move(sock), crypto::server::GetTLSConfig());
    auto tcpField = [&] { return util::log::WithConn(conn.get(), util::log::ConnKind::TCP); };
    tcpField().Info("Start handling direct SSL connection");
    if (auto st = conn->TLSHandshake(socket::HandshakeTimeout()); !st) {
      conn->Close();
      Error e = util::err::Wrap("Cannot SSL handshake", st.error());
      tcpField().Error(e.Text());
      return Fail(e);
    }
    if (auto st = connHandler_.Add(conn); !st) {
      conn->Close();
      return Fail(st.error());
    }
    auto hs = connCmdHandler_.Handshake(conn, own);
    if (!hs) {
      conn->Close();
      connHandler_.Delete(conn);
      Error e = util::err::Wrap("Cannot handshake the direct SSL connection", hs.error());
      tcpField().Error(e.Text());
      return Fail(e);
    }
    return Link(conn, *hs, true);
  }

  conn = Conn::NewTCP(std::move(sock));
  conn->Log().Info("Start handling direct connection");
  auto key = connHandler_.AddNotSecured(conn);
  if (!key) {
    conn->Close();
    return Fail(key.error());
  }
  std::copy_n(key->begin(), std::min(key->size(), own.Key.size()), own.Key.begin());
  auto hs = connCmdHandler_.Handshake(conn, own);
  if (!hs) {
    conn->Close();
    connHandler_.Delete(conn);
    Error e = util::err::Wrap("Cannot handshake the direct connection", hs.error());
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  return Link(conn, *hs, false);
}

Result<SystemInfo> DefaultConnectHandler::Link(const ConnPtr& conn, const command::conn::HandshakeResult& hs,
                                               bool tls) {
  if (auto st = connHandler_.SetDeviceInfo(conn, hs.Info); !st) {
    connHandler_.Delete(conn);
    return Fail(st.error());
  }
  if (auto st = connHandler_.SetHandshake(conn, hs.Handshake); !st) {
    connHandler_.Delete(conn);
    return Fail(st.error());
  }
  connHandler_.NotifyConnectionEvent(
      {hs.Info.ID, tls ? ConnectionEventType::TLS_CONNECTED : ConnectionEventType::TCP_CONNECTED});
  if (onLinked_) onLinked_(conn, hs.Info, tls);
  asyncHandler_.Start(conn, hs.Info.ID);
  return hs.Info;
}

Result<SystemInfo> DefaultConnectHandler::Connect(const std::string& address) { return Dial(address, false); }

Result<SystemInfo> DefaultConnectHandler::ConnectSSL(const std::string& address) { return Dial(address, true); }

DefaultConnectHandler& GetConnectHandler() {
  static auto* h = new DefaultConnectHandler(socket::connection::GetConnectionHandler(), command::conn::GetConnHandler(),
                                             handler::packet::GetAsyncPacketHandler());
  return *h;
}

}  // namespace relvane::proto::device::connect
