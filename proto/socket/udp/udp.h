#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "proto/packet/packet.h"
#include "util/err/error.h"

// The gateway's one UDP socket: device search and IP set-up travel over it as
// unencrypted, unfragmented 1,024-byte datagrams.
namespace relvane::proto::socket::udp {

using Endpoint = asio::ip::udp::endpoint;

// Every datagram is exactly this long: a 36-byte header and a 988-byte area.
inline constexpr std::size_t kDatagramSize = 1024;
inline constexpr std::size_t kPayloadAreaSize = kDatagramSize - packet::kHeaderSize;
// The local port of the socket.
inline constexpr std::uint16_t kLocalPort = 51212;
// The most datagrams one collection keeps: anyone on the network can send.
inline constexpr std::size_t kMaxCollected = 4096;

struct Datagram {
  Endpoint From;
  packet::SimplePacket Packet;
};

class UDPHandler {
 public:
  virtual ~UDPHandler() = default;
  // Closes the socket if it is open.
  virtual void CloseUDP() = 0;
  // Opens the socket bound to ip (empty: every local interface) and port.
  virtual util::err::Status InitUDP(const std::string& ip, std::uint16_t port) = 0;
  // Every datagram that arrives before the deadline (now + timeout ms), at
  // most kMaxCollected of them; the deadline ends the collection without
  // error.
  virtual util::err::Result<std::vector<Datagram>> ReceiveMultipleUdpPacket(std::int64_t timeoutMs) = 0;
  // One datagram before the deadline, or an error.
  virtual util::err::Result<Datagram> ReceiveUdpPacket(std::int64_t timeoutMs) = 0;
  // One datagram, or none when the time-out passes first; nothing logged.
  // Sends never wait for a caller that waits here.
  virtual util::err::Result<std::optional<Datagram>> WaitUdpPacket(std::int64_t timeoutMs) = 0;
  // Sends the packet as one datagram.
  virtual util::err::Status SendPacket(const Endpoint& to, const packet::SimplePacket& pkt) = 0;
  // Reads and drops every datagram already waiting; returns how many.
  virtual std::size_t DrainUdp() = 0;
  // The bound local address, when open.
  virtual std::optional<Endpoint> LocalEndpoint() const = 0;
};

class DefaultUDPHandler final : public UDPHandler {
 public:
  DefaultUDPHandler();
  ~DefaultUDPHandler() override;

  void CloseUDP() override;
  util::err::Status InitUDP(const std::string& ip, std::uint16_t port) override;
  util::err::Result<std::vector<Datagram>> ReceiveMultipleUdpPacket(std::int64_t timeoutMs) override;
  util::err::Result<Datagram> ReceiveUdpPacket(std::int64_t timeoutMs) override;
  util::err::Result<std::optional<Datagram>> WaitUdpPacket(std::int64_t timeoutMs) override;
  util::err::Status SendPacket(const Endpoint& to, const packet::SimplePacket& pkt) override;
  std::size_t DrainUdp() override;
  std::optional<Endpoint> LocalEndpoint() const override;

 private:
  enum class ReadResult { Ok, Timeout, Failed };
  // Waits until the deadline for one datagram.
  ReadResult ReadOne(std::chrono::steady_clock::time_point deadline, Datagram& out, util::err::Error& err);

  asio::io_context io_;
  // Opening and closing take it exclusively; reads and sends share it, so a
  // send never waits for a read that waits for datagrams.
  mutable std::shared_mutex mu_;
  std::unique_ptr<asio::ip::udp::socket> sock_;
};

// The process-wide handler.
UDPHandler& GetUDPHandler();

// Parses a received datagram as the device packets of this transport: the
// header from the first 36 bytes of a zero-filled 1,024-byte buffer; when
// PayloadSize is not 0 the payload is the whole remaining area.
util::err::Result<packet::SimplePacket> ParseDatagram(util::conv::ByteSpan data);

}  // namespace relvane::proto::socket::udp
