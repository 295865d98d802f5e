#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "proto/command/conn/conn.h"
#include "proto/packet/packet.h"
#include "proto/socket/connection/conn.h"
#include "proto/socket/connection/connection.h"
#include "proto/socket/tcp/tcp.h"
#include "util/err/error.h"

// The receive loop of an admitted device link: it reads every packet,
// answers keep-alives, hands event notifications and server-matching
// requests to their receivers, drops acknowledgements, and delivers every
// other packet to the request that waits for it. A keep-alive watchdog beside
// it probes a silent device and drops the link when the device stays silent.
namespace relvane::proto::handler::receive {

using proto::packet::SimplePacket;
using socket::connection::ConnPtr;

// Receives real-time event notifications (command 0x2000). Runs on a worker
// thread, one call per packet, in no guaranteed order; its result only
// reaches the log.
class EventReceiver {
 public:
  virtual ~EventReceiver() = default;
  virtual util::err::Status HandleNotifyEvent(const ConnPtr& conn, const SimplePacket& packet) = 0;
  // True for a receiver that never waits (it only takes locks held for a few
  // instructions): the loop then calls it on the link's strand, which spares
  // a hand-over to a worker thread for every event.
  virtual bool RunsInline() const { return false; }
};

// Receives server-matching requests (0x2010, 0x2011, 0x2012, 0x2014). Runs on
// a worker thread; the answer goes back later with SendRespPacket under the
// request's SequenceNO.
class ServerMatchReceiver {
 public:
  virtual ~ServerMatchReceiver() = default;
  virtual util::err::Status HandleRequest(const ConnPtr& conn, const SimplePacket& packet) = 0;
};

// Installs the receivers (null removes one). Without a receiver such
// packets are dropped.
void SetEventReceiver(std::shared_ptr<EventReceiver> receiver);
void SetServerMatchReceiver(std::shared_ptr<ServerMatchReceiver> receiver);

// Decides whether a packet is unsolicited and deals with it. Runs on the
// link's strand: it must never block.
class DirectPacketHandler {
 public:
  virtual ~DirectPacketHandler() = default;
  // True when the packet has been dealt with and must not go to the command
  // queue.
  virtual bool HandleDirect(const ConnPtr& conn, const SimplePacket& packet) = 0;
};

class DefaultDirectPacketHandler final : public DirectPacketHandler {
 public:
  explicit DefaultDirectPacketHandler(socket::tcp::TCPHandler& tcp) : tcpHandler_(tcp) {}
  bool HandleDirect(const ConnPtr& conn, const SimplePacket& packet) override;

 private:
  socket::tcp::TCPHandler& tcpHandler_;
};

class AsyncPacketHandler {
 public:
  virtual ~AsyncPacketHandler() = default;
  // Starts the receive loop and its watchdog and returns at once. Call it
  // once the link is registered, its handshake results are stored and the
  // device is admitted. deviceID is the DeviceID of the gateway's keep-alives.
  // onEnd (optional) runs when the loop has ended and removed the link.
  virtual void Start(const ConnPtr& conn, std::uint32_t deviceID, std::function<void()> onEnd = nullptr) = 0;
  // Start, then wait until the loop has ended. Blocking: not on an I/O thread.
  virtual void Run(const ConnPtr& conn, std::uint32_t deviceID) = 0;
};

class DefaultAsyncPacketHandler final : public AsyncPacketHandler {
 public:
  DefaultAsyncPacketHandler(socket::tcp::TCPHandler& tcp, socket::connection::ConnectionHandler& conns,
                            DirectPacketHandler& direct)
      : tcpHandler_(tcp), connHandler_(conns), directHandler_(direct) {}
  void Start(const ConnPtr& conn, std::uint32_t deviceID, std::function<void()> onEnd = nullptr) override;
  void Run(const ConnPtr& conn, std::uint32_t deviceID) override;

 private:
  socket::tcp::TCPHandler& tcpHandler_;
  socket::connection::ConnectionHandler& connHandler_;
  DirectPacketHandler& directHandler_;
};

// The process-wide instances.
DirectPacketHandler& GetDirectPacketHandler();
AsyncPacketHandler& GetAsyncPacketHandler();

}  // namespace relvane::proto::handler::receive
