#pragma once

#include <functional>
#include <string>

#include "proto/command/conn/conn.h"
#include "proto/handler/packet/packet.h"
#include "proto/packet/handshake.h"
#include "proto/socket/connection/connection.h"
#include "util/err/error.h"

// Outgoing links to devices that wait for the gateway (connection mode 0).
namespace relvane::proto::device::connect {

using proto::packet::SystemInfo;
using socket::connection::ConnPtr;

// Dials a device from device_server.ip, runs the link handshake, registers
// and binds the link, publishes TCP_CONNECTED or TLS_CONNECTED and starts its
// receive loop. On failure nothing of the attempt stays in the connection
// table. Both block the caller for the dial and the handshakes: never call
// them on an I/O thread. The address is "host:port".
class ConnectHandler {
 public:
  virtual ~ConnectHandler() = default;
  virtual util::err::Result<SystemInfo> Connect(const std::string& address) = 0;
  // The gateway takes the TLS server role on the dialled socket.
  virtual util::err::Result<SystemInfo> ConnectSSL(const std::string& address) = 0;
};

class DefaultConnectHandler final : public ConnectHandler {
 public:
  // Called once the link is bound and its handshake stored, just before its
  // receive loop starts (the device manager records the device there).
  using OnLinked = std::function<void(const ConnPtr& conn, const SystemInfo& info, bool tls)>;

  DefaultConnectHandler(socket::connection::ConnectionHandler& conns, command::conn::ConnHandler& connCmd,
                        handler::packet::AsyncPacketHandler& async)
      : connHandler_(conns), connCmdHandler_(connCmd), asyncHandler_(async) {}

  util::err::Result<SystemInfo> Connect(const std::string& address) override;
  util::err::Result<SystemInfo> ConnectSSL(const std::string& address) override;

  // Optional hook; set it once at start-up, before the first Connect.
  void SetOnLinked(OnLinked hook) { onLinked_ = std::move(hook); }

 private:
  util::err::Result<SystemInfo> Dial(const std::string& address, bool tls);
  util::err::Result<SystemInfo> Link(const ConnPtr& conn, const command::conn::HandshakeResult& hs, bool tls);

  socket::connection::ConnectionHandler& connHandler_;
  command::conn::ConnHandler& connCmdHandler_;
  handler::packet::AsyncPacketHandler& asyncHandler_;
  OnLinked onLinked_;
};

// The process-wide connect handler.
DefaultConnectHandler& GetConnectHandler();

}  // namespace relvane::proto::device::connect
