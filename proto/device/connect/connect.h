#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "proto/command/conn/conn.h"
#include "proto/handler/receive/receive.h"
#include "proto/packet/handshake.h"
#include "proto/socket/connection/connection.h"
#include "util/err/error.h"

// Outgoing links to devices that wait for the gateway (connection mode 0).
namespace relvane::proto::device::connect {

using proto::packet::SystemInfo;
using socket::connection::ConnPtr;

// One device to dial. The address is "host:port" ("[v6]:port" for IPv6).
struct Target {
  std::string Address;
  bool TLS = false;
  // When set, a device that announces another id is not linked: the attempt
  // fails before anything is bound or published.
  std::optional<std::uint32_t> ExpectedID;
};

// A device linked by an attempt: what it announced, and its link.
struct Linked {
  SystemInfo Info;
  ConnPtr Conn;
};

using OnLinkedDone = std::function<void(util::err::Result<Linked>)>;

// Dials a device from device_server.ip, runs the link handshake, registers
// and binds the link, publishes TCP_CONNECTED or TLS_CONNECTED and starts its
// receive loop. On failure nothing of the attempt stays in the connection
// table.
class ConnectHandler {
 public:
  virtual ~ConnectHandler() = default;

  // Starts an attempt and returns without waiting for the device: no thread
  // is held while it is dialled and answers. The dial, the TLS handshake and
  // the link handshake each have a deadline (the handshake time-out: the
  // command time-out, never without limit), so an unreachable device delays
  // no other attempt. done runs once, never on an I/O thread; an
  // implementation may run it before Start returns.
  virtual void Start(const Target& target, OnLinkedDone done) = 0;

  // Blocking forms over Start, for a caller that waits anyway (a one-off
  // connection asked for by a client); never call them on an I/O thread. The
  // gateway takes the TLS server role on the dialled socket of ConnectSSL.
  util::err::Result<SystemInfo> Connect(const std::string& address);
  util::err::Result<SystemInfo> ConnectSSL(const std::string& address);
};

class DefaultConnectHandler final : public ConnectHandler {
 public:
  // Called once the link is bound and its handshake stored, just before its
  // receive loop starts (the device manager records the device there).
  using OnLinked = std::function<void(const ConnPtr& conn, const SystemInfo& info, bool tls)>;

  DefaultConnectHandler(socket::connection::ConnectionHandler& conns, command::conn::ConnHandler& connCmd,
                        handler::receive::AsyncPacketHandler& async)
      : connHandler_(conns), connCmdHandler_(connCmd), asyncHandler_(async) {}

  void Start(const Target& target, OnLinkedDone done) override;

  // Optional hook; set it once at start-up, before the first Connect.
  void SetOnLinked(OnLinked hook) { onLinked_ = std::move(hook); }

 private:
  struct Attempt;

  socket::connection::ConnectionHandler& connHandler_;
  command::conn::ConnHandler& connCmdHandler_;
  handler::receive::AsyncPacketHandler& asyncHandler_;
  OnLinked onLinked_;
};

// The process-wide connect handler.
DefaultConnectHandler& GetConnectHandler();

}  // namespace relvane::proto::device::connect
