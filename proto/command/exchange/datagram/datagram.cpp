/*
 * Sends command packets over UDP and lets several request/reply exchanges share one socket. An
 * exchange registers a waiter with an accept filter and a limit, and leaves the list when it is
 * destroyed. Whichever exchange collects first reads the socket for all of them, handing each
 * datagram to the waiters that accept it, while the others sleep until notified. The waiter list
 * and the reading flag are guarded by one mutex, which is let go during the socket wait. An
 * exchange should be opened before its request is sent, since opening may drain the socket.
 */
#include "proto/command/exchange/datagram/datagram.h"

#include <chrono>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "proto/err/err.h"
#include "util/conv/quote.h"
#include "util/log/log.h"

namespace relvane::proto::command::exchange::datagram {

namespace log = util::log;
using packet::Packets;
using packet::SimplePacket;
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

Result<SimplePacket> DefaultUDPCmdPacketHandler::ReceivePacket(std::int64_t timeoutMs) {
  auto d = udpHandler_.ReceiveUdpPacket(timeoutMs);
  if (!d) return std::unexpected(d.error());
  return CheckResult(std::move(d->Packet));
}

// Unlike the single receive, this does not look at the headers for device errors: the caller gets
// those packets too.
Result<Packets> DefaultUDPCmdPacketHandler::ReceivePacketMulti(std::int64_t timeoutMs) {
  auto ds = udpHandler_.ReceiveMultipleUdpPacket(timeoutMs);
  if (!ds) {
    auto e = util::err::Wrap("Cannot receive UDP packet multi", ds.error());
    log::Error(e.Text());
    return std::unexpected(e);
  }
  Packets out;
  out.reserve(ds->size());
  for (auto& d : *ds) out.push_back(std::move(d.Packet));
  return out;
}

Result<Endpoint> DefaultUDPCmdPacketHandler::Resolve(const std::string& dest) {
  auto fail = [&](Error cause) {
    auto e = util::err::Wrap("Cannot resolve the UDP address", std::move(cause));
    log::WithField("taddr", util::conv::QuoteAddress(dest)).Error(e.Text());
    return std::unexpected(e);
  };
  auto colon = dest.rfind(':');
  if (colon == std::string::npos)
    return fail(Error(fmt::format("address {}: missing port in address", util::conv::QuoteAddress(dest))));
  std::string host = dest.substr(0, colon);
  std::string port = dest.substr(colon + 1);
  asio::io_context io;
  asio::ip::udp::resolver resolver(io);
  asio::error_code ec;
  auto results = resolver.resolve(asio::ip::udp::v4(), host, port, asio::ip::resolver_base::numeric_service, ec);
  if (ec || results.empty()) return fail(Error(ec ? ec.message() : "no address"));
  return results.begin()->endpoint();
}

Status DefaultUDPCmdPacketHandler::SendPacket(const std::string& dest, const SimplePacket& pkt) {
  auto to = Resolve(dest);
  if (!to) return std::unexpected(to.error());
  return udpHandler_.SendPacket(*to, pkt);
}

class DefaultUDPCmdPacketHandler::OpenExchange final : public Exchange {
 public:
  OpenExchange(DefaultUDPCmdPacketHandler& h, std::unique_ptr<Waiter> w) : h_(h), w_(std::move(w)) {}
  // Unregisters before w_ is freed, so the list never keeps a dangling pointer. The handler must
  // outlive its exchanges.
  ~OpenExchange() override { h_.Close(*w_); }

  Result<std::vector<Datagram>> Collect(std::int64_t timeoutMs) override { return h_.Collect(*w_, timeoutMs); }

  Result<SimplePacket> Receive(std::int64_t timeoutMs) override {
    auto got = h_.Collect(*w_, timeoutMs);
    if (!got) return std::unexpected(got.error());
    // Running out of time is an empty list for Collect, but an error here, where one packet is
    // expected.
    if (got->empty()) {
      auto e = util::err::Wrap("Cannot receive UDP packet", Error("i/o timeout"));
      log::Error(e.Text());
      return std::unexpected(e);
    }
    return CheckResult(std::move(got->front().Packet));
  }

 private:
  DefaultUDPCmdPacketHandler& h_;
  std::unique_ptr<Waiter> w_;
};

std::unique_ptr<Exchange> DefaultUDPCmdPacketHandler::Open(std::function<bool(const Datagram&)> accept,
                                                           std::size_t limit) {
  auto w = std::make_unique<Waiter>();
  w->accept = std::move(accept);
  w->limit = limit;
  {
    std::lock_guard lock(mu_);
    // Old datagrams are thrown away only when nobody else is waiting or reading; otherwise the
    // drain could eat another exchange's reply.
    if (waiters_.empty() && !reading_) udpHandler_.DrainUdp();
    waiters_.push_back(w.get());
  }
  return std::make_unique<OpenExchange>(*this, std::move(w));
}

void DefaultUDPCmdPacketHandler::Close(Waiter& w) {
  std::lock_guard lock(mu_);
  waiters_.remove(&w);
}

// Runs with mu_ held, so a slow accept filter holds up every exchange. Each waiter that accepts
// gets its own copy; one match does not end the search.
void DefaultUDPCmdPacketHandler::Dispatch(const Datagram& d) {
  bool taken = false;
  for (auto* w : waiters_) {
    if (w->Full() || !w->accept(d)) continue;
    w->taken.push_back(d);
    taken = true;
  }
  // Anyone may send to the socket: what no exchange wants is dropped quietly.
  if (!taken && log::Enabled(log::Level::Debug)) {
    log::WithField("raddr", fmt::format("{}:{}", d.From.address().to_string(), d.From.port()))
        .Debug(fmt::format("Ignore stray UDP packet: {}", d.Packet.GetHeader()));
  }
}

Result<std::vector<Datagram>> DefaultUDPCmdPacketHandler::Collect(Waiter& w, std::int64_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::unique_lock lock(mu_);
  while (!w.Full()) {
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of ending before the deadline. A
    // timeout of zero or less returns at once with what was already handed over.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (reading_) {
      // Another exchange reads the socket and hands over what is ours.
      cv_.wait_until(lock, deadline);
      continue;
    }
    reading_ = true;
    lock.unlock();
    auto d = udpHandler_.WaitUdpPacket(left);
    lock.lock();
    reading_ = false;
    if (d && *d) Dispatch(**d);
    // Wakes everyone, also after a failed read: some may now have their packets, and one of the
    // rest must take over the reading.
    cv_.notify_all();
    if (!d) {
      auto e = util::err::Wrap("Cannot receive multiple UDP packets", d.error());
      log::Error(e.Text());
      return std::unexpected(e);
    }
  }
  // May hold fewer than the limit, or nothing, when the deadline passed. The move empties the
  // waiter, so a later call does not return the same datagrams again.
  return std::move(w.taken);
}

UDPCmdPacketHandler& GetUDPCmdPacketHandler() {
  // One handler for the process, made on the first call, so that all its exchanges share the same
  // waiter list and single reader.
  static DefaultUDPCmdPacketHandler handler(socket::udp::GetUDPHandler());
  return handler;
}

}  // namespace relvane::proto::command::exchange::datagram
