/*
 * Puts address resolution, result-code checks and filtering on top of the UDP socket handler. A
 * send resolves its "host:port" text and passes the endpoint down. A single receive runs the
 * packet's header through the device error check, while the batch receive returns packets
 * unchecked. The matching receive loops over single receives against one deadline until the
 * caller's predicate takes a datagram.
 */
#include "proto/command/packet/udp/udp.h"

#include <chrono>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "proto/err/err.h"
#include "util/log/log.h"

namespace relvane::proto::command::packet::udp {

namespace log = util::log;
using proto::packet::Packets;
using proto::packet::SimplePacket;
using util::err::Error;
using util::err::Result;
using util::err::Status;

namespace {

// A device error in the header fails the receive.
Result<SimplePacket> CheckResult(SimplePacket pkt) {
  if (auto perr = proto::err::GetPacketError(pkt.GetHeader())) {
    auto e = util::err::Wrap("Cannot receive UDP packet", *perr);
    log::Error(e.Text());
    return std::unexpected(e);
  }
  return pkt;
}

}  // namespace

// A socket failure is passed on unchanged; an error code in the header is wrapped and logged by
// CheckResult.
Result<SimplePacket> DefaultUDPCmdPacketHandler::ReceivePacket(std::int64_t timeoutMs) {
  auto d = udpHandler_.ReceiveUdpPacket(timeoutMs);
  if (!d) return std::unexpected(d.error());
  return CheckResult(std::move(d->Packet));
}

Result<Packets> DefaultUDPCmdPacketHandler::ReceivePacketMulti(std::int64_t timeoutMs) {
  auto ds = udpHandler_.ReceiveMultipleUdpPacket(timeoutMs);
  if (!ds) {
    auto e = util::err::Wrap("Cannot receive UDP packet multi", ds.error());
    log::Error(e.Text());
    return std::unexpected(e);
  }
  Packets out;
  out.reserve(ds->size());
  // Just the packets are moved out; the sender addresses are dropped with the datagrams.
  for (auto& d : *ds) out.push_back(std::move(d.Packet));
  return out;
}

Result<Endpoint> DefaultUDPCmdPacketHandler::Resolve(const std::string& dest) {
  auto fail = [&](Error cause) {
    auto e = util::err::Wrap("Cannot resolve the UDP address", std::move(cause));
    log::WithField("taddr", dest).Error(e.Text());
    return std::unexpected(e);
  };
  // Splits at the last colon: "gw:4000" gives host "gw" and port "4000".
  auto colon = dest.rfind(':');
  if (colon == std::string::npos) return fail(Error(fmt::format("address {}: missing port in address", dest)));
  std::string host = dest.substr(0, colon);
  std::string port = dest.substr(colon + 1);
  asio::io_context io;
  asio::ip::udp::resolver resolver(io);
  asio::error_code ec;
  // Limited to IPv4, and the port must be a number, so "gw:http" fails. The call is synchronous:
  // it needs no running io_context, and it blocks the caller with no timeout from here.
  auto results = resolver.resolve(asio::ip::udp::v4(), host, port, asio::ip::resolver_base::numeric_service, ec);
  if (ec || results.empty()) return fail(Error(ec ? ec.message() : "no address"));
  return results.begin()->endpoint();
}

// The name is resolved again on each send; a failure has already been logged by Resolve.
Status DefaultUDPCmdPacketHandler::SendPacket(const std::string& dest, const SimplePacket& pkt) {
  auto to = Resolve(dest);
  if (!to) return std::unexpected(to.error());
  return udpHandler_.SendPacket(*to, pkt);
}

Result<SimplePacket> DefaultUDPCmdPacketHandler::ReceiveMatchingPacket(
    std::int64_t timeoutMs, const std::function<bool(const Datagram&)>& accept) {
  using Clock = std::chrono::steady_clock;
  // One fixed deadline for the whole loop, so stray packets cannot extend the wait. A negative
  // timeout counts as 0.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    // Rounded up so that a last fraction of a millisecond is still waited for: 0.4 ms left becomes
    // 1, where truncation would give 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    auto d = udpHandler_.ReceiveUdpPacket(left < 0 ? 0 : left);
    if (!d) return std::unexpected(d.error());
    // The predicate runs before the result check, so a device error in a stray packet is skipped
    // with it and does not fail the call.
    if (accept(*d)) return CheckResult(std::move(d->Packet));
    log::WithField("raddr", fmt::format("{}:{}", d->From.address().to_string(), d->From.port()))
        .Warn(fmt::format("Ignore stray UDP packet: {}", d->Packet.GetHeader()));
  }
}

void DefaultUDPCmdPacketHandler::Drain() { udpHandler_.DrainUdp(); }

UDPCmdPacketHandler& GetUDPCmdPacketHandler() {
  static DefaultUDPCmdPacketHandler handler(socket::udp::GetUDPHandler());
  return handler;
}

}  // namespace relvane::proto::command::packet::udp
