#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "proto/packet/packet.h"
#include "proto/socket/udp/udp.h"
#include "util/err/error.h"

// Address resolution and result codes on top of the UDP socket.
namespace relvane::proto::command::packet::udp {

using socket::udp::Datagram;
using socket::udp::Endpoint;

class UDPCmdPacketHandler {
 public:
  virtual ~UDPCmdPacketHandler() = default;
  // The first datagram before the deadline; a device error in its header
  // fails the call.
  virtual util::err::Result<proto::packet::SimplePacket> ReceivePacket(std::int64_t timeoutMs) = 0;
  // Every datagram before the deadline; result codes are not examined.
  virtual util::err::Result<proto::packet::Packets> ReceivePacketMulti(std::int64_t timeoutMs) = 0;
  // Sends to "host:port".
  virtual util::err::Status SendPacket(const std::string& dest, const proto::packet::SimplePacket& pkt) = 0;

  // Reads datagrams until one that `accept` takes, dropping the others,
  // until the deadline; a device error in the accepted one fails the call.
  virtual util::err::Result<proto::packet::SimplePacket> ReceiveMatchingPacket(
      std::int64_t timeoutMs, const std::function<bool(const Datagram&)>& accept) = 0;
  // Resolves "host:port".
  virtual util::err::Result<Endpoint> Resolve(const std::string& dest) = 0;
  // Drops the datagrams already waiting.
  virtual void Drain() = 0;
};

class DefaultUDPCmdPacketHandler final : public UDPCmdPacketHandler {
 public:
  explicit DefaultUDPCmdPacketHandler(socket::udp::UDPHandler& udpHandler) : udpHandler_(udpHandler) {}

  util::err::Result<proto::packet::SimplePacket> ReceivePacket(std::int64_t timeoutMs) override;
  util::err::Result<proto::packet::Packets> ReceivePacketMulti(std::int64_t timeoutMs) override;
  util::err::Status SendPacket(const std::string& dest, const proto::packet::SimplePacket& pkt) override;
  util::err::Result<proto::packet::SimplePacket> ReceiveMatchingPacket(
      std::int64_t timeoutMs, const std::function<bool(const Datagram&)>& accept) override;
  util::err::Result<Endpoint> Resolve(const std::string& dest) override;
  void Drain() override;

 private:
  socket::udp::UDPHandler& udpHandler_;
};

UDPCmdPacketHandler& GetUDPCmdPacketHandler();

}  // namespace relvane::proto::command::packet::udp
