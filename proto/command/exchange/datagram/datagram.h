#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/packet/packet.h"
#include "proto/socket/udp/udp.h"
#include "util/err/error.h"

// Address resolution and result codes on top of the UDP socket.
namespace relvane::proto::command::exchange::datagram {

using socket::udp::Datagram;
using socket::udp::Endpoint;

// One exchange on the shared socket: the datagrams it takes (those its filter
// picks, at most its limit), while other exchanges wait for theirs at the
// same time. Whichever exchange is reading the socket hands every datagram to
// each exchange that takes it and drops the others. Closed when destroyed.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Waits until the limit is reached or the time-out passes; what was taken,
  // in arrival order. Fails only when the socket does ("Cannot receive
  // multiple UDP packets: ...").
  virtual util::err::Result<std::vector<Datagram>> Collect(std::int64_t timeoutMs) = 0;
  // The first datagram taken, as ReceivePacket gives it: "Cannot receive UDP
  // packet: i/o timeout" when none comes in time, a device error in its
  // header fails it.
  virtual util::err::Result<packet::SimplePacket> Receive(std::int64_t timeoutMs) = 0;
};

class UDPCmdPacketHandler {
 public:
  virtual ~UDPCmdPacketHandler() = default;
  // The first datagram before the deadline; a device error in its header
  // fails the call.
  virtual util::err::Result<packet::SimplePacket> ReceivePacket(std::int64_t timeoutMs) = 0;
  // Every datagram before the deadline; result codes are not examined.
  virtual util::err::Result<packet::Packets> ReceivePacketMulti(std::int64_t timeoutMs) = 0;
  // Sends to "host:port".
  virtual util::err::Status SendPacket(const std::string& dest, const packet::SimplePacket& pkt) = 0;

  // Opens an exchange that takes the datagrams `accept` picks, at most
  // `limit`. Open it before its request goes out, so no reply can pass it by.
  // When no other exchange is open, datagrams already waiting (late replies
  // of ended exchanges) are dropped first.
  virtual std::unique_ptr<Exchange> Open(std::function<bool(const Datagram&)> accept, std::size_t limit) = 0;
  // Resolves "host:port".
  virtual util::err::Result<Endpoint> Resolve(const std::string& dest) = 0;
};

class DefaultUDPCmdPacketHandler final : public UDPCmdPacketHandler {
 public:
  explicit DefaultUDPCmdPacketHandler(socket::udp::UDPHandler& udpHandler) : udpHandler_(udpHandler) {}

  util::err::Result<packet::SimplePacket> ReceivePacket(std::int64_t timeoutMs) override;
  util::err::Result<packet::Packets> ReceivePacketMulti(std::int64_t timeoutMs) override;
  util::err::Status SendPacket(const std::string& dest, const packet::SimplePacket& pkt) override;
  std::unique_ptr<Exchange> Open(std::function<bool(const Datagram&)> accept, std::size_t limit) override;
  util::err::Result<Endpoint> Resolve(const std::string& dest) override;

 private:
  class OpenExchange;
  struct Waiter {
    std::function<bool(const Datagram&)> accept;
    std::size_t limit = 1;
    std::vector<Datagram> taken;
    bool Full() const { return taken.size() >= limit; }
  };

  // Waits for w until it is full or the deadline passes, reading the socket
  // itself while no other waiter does.
  util::err::Result<std::vector<Datagram>> Collect(Waiter& w, std::int64_t timeoutMs);
  void Close(Waiter& w);
  // Under mu_: hands the datagram to every waiter that takes it.
  void Dispatch(const Datagram& d);

  socket::udp::UDPHandler& udpHandler_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;
  std::list<Waiter*> waiters_;
};

UDPCmdPacketHandler& GetUDPCmdPacketHandler();

}  // namespace relvane::proto::command::exchange::datagram
