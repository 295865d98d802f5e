/*
 * Exchanges fixed-size packets over one non-blocking UDP socket, offering calls that block up to a
 * deadline. The waiting receive calls share ReadOne, which tries to read first and polls only when
 * nothing is queued; they differ in how they treat a time-out and in what they log. Reads and
 * sends hold mu_ shared while InitUDP and CloseUDP hold it exclusively, so sock_ cannot disappear
 * under a running call. Until InitUDP has succeeded, receiving and sending fail and draining
 * returns 0.
 */
#include "proto/socket/udp/udp.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <asio/ip/address.hpp>
#include <asio/socket_base.hpp>

#include "util/log/log.h"

namespace relvane::proto::socket::udp {

namespace log = util::log;
using util::err::Error;
using util::err::Result;
using util::err::Status;
using Clock = std::chrono::steady_clock;

namespace {

std::string EndpointText(const Endpoint& ep) { return fmt::format("{}:{}", ep.address().to_string(), ep.port()); }

Error NotOpen() { return Error("UDP socket is not open"); }

Clock::time_point DeadlineAfter(std::int64_t ms) {
  // A negative time-out counts as 0, which still allows one attempt to read or send.
  if (ms < 0) ms = 0;
  return Clock::now() + std::chrono::milliseconds(ms);
}

// Milliseconds left until the deadline, rounded up, at least 0.
int MsLeft(Clock::time_point deadline) {
  // Rounding up matters for the polling loops: with 0.4 ms left they wait 1 ms instead of giving
  // up early. The upper limit keeps the value within the int that poll takes.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  if (left > 0x7fffffff) return 0x7fffffff;
  return static_cast<int>(left);
}

}  // namespace

// Input is cut or zero-padded to 1,024 bytes, so a datagram of 40 bytes is parsed with 984 zero
// bytes behind it. A short one is not refused here for its length; Unmarshall decides.
Result<packet::SimplePacket> ParseDatagram(util::conv::ByteSpan data) {
  std::array<std::uint8_t, kDatagramSize> buf{};
  std::memcpy(buf.data(), data.data(), std::min(data.size(), buf.size()));
  packet::SimplePacket p;
  if (auto st = p.Unmarshall(util::conv::ByteSpan(buf.data(), buf.size())); !st) return std::unexpected(st.error());
  return p;
}

DefaultUDPHandler::DefaultUDPHandler() = default;

DefaultUDPHandler::~DefaultUDPHandler() {
  std::unique_lock lock(mu_);
  if (sock_) {
    asio::error_code ec;
    sock_->close(ec);
  }
}

void DefaultUDPHandler::CloseUDP() {
  // Waits for receives in progress, so closing can take as long as the longest time-out still
  // running.
  std::unique_lock lock(mu_);
  if (!sock_) return;
  log::Info("UDP is closed");
  asio::error_code ec;
  sock_->close(ec);
  sock_.reset();
}

// sock_ is set only after every step has succeeded, so a failed attempt leaves the handler closed
// and InitUDP can be called again.
Status DefaultUDPHandler::InitUDP(const std::string& ip, std::uint16_t port) {
  std::unique_lock lock(mu_);
  // Logs and returns the same error; laddr is null as long as the local address is not known.
  auto fail = [&](Error cause, const std::string* laddr) {
    auto e = util::err::Wrap("Cannot init UDP", std::move(cause));
    auto entry = log::WithField("addr", ip).WithField("port", port);
    if (laddr) std::move(entry).WithField("laddr", *laddr).Error(e.Text());
    else entry.Error(e.Text());
    return util::err::Fail(std::move(e));
  };
  if (sock_) return fail(Error("UDP socket is already open"), nullptr);

  // Resolve "ip:port"; an empty ip stands for every local interface.
  asio::error_code ec;
  Endpoint local;
  if (ip.empty()) {
    local = Endpoint(asio::ip::address_v4::any(), port);
  } else {
    asio::ip::udp::resolver resolver(io_);
    // Asks for IPv4 addresses only and uses the first result.
    auto results = resolver.resolve(asio::ip::udp::v4(), ip, std::to_string(port),
                                    asio::ip::resolver_base::numeric_service, ec);
    if (ec || results.empty()) return fail(Error(ec ? ec.message() : "no address"), nullptr);
    local = results.begin()->endpoint();
  }
  const std::string laddr = EndpointText(local);

  auto s = std::make_unique<asio::ip::udp::socket>(io_);
  s->open(local.protocol(), ec);
  // Each step is skipped once ec is set, so ec keeps the reason of the first failure. Without the
  // broadcast option the system refuses sends to a broadcast address.
  if (!ec) s->set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) s->bind(local, ec);
  if (!ec) s->non_blocking(true, ec);
  if (ec) {
    asio::error_code ignored;
    s->close(ignored);
    return fail(Error(ec.message()), &laddr);
  }
  // With port 0 the system picks the port, and only the bound address shows it. A failure here
  // changes just the log text.
  auto bound = s->local_endpoint(ec);
  sock_ = std::move(s);
  log::Info(fmt::format("UDP is initialized: {}", EndpointText(ec ? local : bound)));
  return util::err::Ok();
}

std::optional<Endpoint> DefaultUDPHandler::LocalEndpoint() const {
  std::shared_lock lock(mu_);
  if (!sock_) return std::nullopt;
  asio::error_code ec;
  auto ep = sock_->local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

// The caller must hold mu_ and have checked sock_. The read comes before the look at the deadline,
// so a datagram already queued is returned even with a time-out of 0.
DefaultUDPHandler::ReadResult DefaultUDPHandler::ReadOne(Clock::time_point deadline, Datagram& out, Error& err) {
  std::array<std::uint8_t, kDatagramSize> buf;
  for (;;) {
    buf.fill(0);
    asio::error_code ec;
    Endpoint from;
    std::size_t n = sock_->receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) {
      auto p = ParseDatagram(util::conv::ByteSpan(buf.data(), n));
      if (!p) {
        err = p.error();
        return ReadResult::Failed;
      }
      out = Datagram{from, std::move(*p)};
      return ReadResult::Ok;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      err = Error(ec.message());
      return ReadResult::Failed;
    }
    int left = MsLeft(deadline);
    if (left == 0) {
      err = Error("i/o timeout");
      return ReadResult::Timeout;
    }
    // The result of poll is only a hint: another reader under the shared lock may take the
    // datagram first. After readiness, a time-out or EINTR the loop therefore reads again.
    pollfd pfd{sock_->native_handle(), POLLIN, 0};
    int rc = ::poll(&pfd, 1, left);
    if (rc < 0 && errno != EINTR) {
      err = Error(std::strerror(errno));
      return ReadResult::Failed;
    }
  }
}

Result<Datagram> DefaultUDPHandler::ReceiveUdpPacket(std::int64_t timeoutMs) {
  std::shared_lock lock(mu_);
  if (!sock_) return util::err::Fail("Cannot receive UDP packet", NotOpen());
  auto deadline = DeadlineAfter(timeoutMs);
  Datagram d;
  Error err;
  // A time-out is treated like any other failure here, logged and returned as an error;
  // WaitUdpPacket is the quiet alternative.
  if (ReadOne(deadline, d, err) != ReadResult::Ok) {
    auto e = util::err::Wrap("Cannot receive UDP packet", err);
    log::Error(e.Text());
    return std::unexpected(e);
  }
  return d;
}

Result<std::optional<Datagram>> DefaultUDPHandler::WaitUdpPacket(std::int64_t timeoutMs) {
  std::shared_lock lock(mu_);
  if (!sock_) return util::err::Fail(NotOpen());
  Datagram d;
  Error err;
  switch (ReadOne(DeadlineAfter(timeoutMs), d, err)) {
    case ReadResult::Ok: return std::optional<Datagram>(std::move(d));
    // A time-out is a successful result holding no datagram, so a caller can tell it from a broken
    // socket.
    case ReadResult::Timeout: return std::optional<Datagram>();
    case ReadResult::Failed: break;
  }
  return util::err::Fail(std::move(err));
}

Result<std::vector<Datagram>> DefaultUDPHandler::ReceiveMultipleUdpPacket(std::int64_t timeoutMs) {
  std::shared_lock lock(mu_);
  if (!sock_) return util::err::Fail("Cannot receive multiple UDP packets", NotOpen());
  // One deadline covers the whole collection: with 1,000 ms and a datagram after 900 ms, 100 ms
  // remain for the rest.
  auto deadline = DeadlineAfter(timeoutMs);
  std::vector<Datagram> out;
  // ReadOne hands out queued datagrams even past the deadline, so under steady traffic this limit
  // is what ends the loop.
  while (out.size() < kMaxCollected) {
    Datagram d;
    Error err;
    switch (ReadOne(deadline, d, err)) {
      case ReadResult::Ok: out.push_back(std::move(d)); break;
      case ReadResult::Timeout:
        log::Warn(fmt::format("Receive multiple UDP packets timeout: {}", timeoutMs));
        return out;
      // A failure returns the error alone, without the datagrams gathered so far.
      case ReadResult::Failed: {
        auto e = util::err::Wrap("Cannot receive multiple UDP packets", err);
        log::Error(e.Text());
        return std::unexpected(e);
      }
    }
  }
  log::Warn(fmt::format("Receive multiple UDP packets: stopped at {} packets", kMaxCollected));
  return out;
}

Status DefaultUDPHandler::SendPacket(const Endpoint& to, const packet::SimplePacket& pkt) {
  util::conv::Bytes wire;
  // Encoded before the lock is taken, so mu_ is held only for the sending itself.
  if (auto st = pkt.Marshall(wire); !st) return st;
  std::shared_lock lock(mu_);
  auto fail = [&](Error cause) {
    auto e = util::err::Wrap("Cannot send UDP packet", std::move(cause));
    log::WithField("raddr", EndpointText(to)).Error(e.Text());
    return util::err::Fail(std::move(e));
  };
  if (!sock_) return fail(NotOpen());
  // Sending waits at most one second for room in the socket's send buffer.
  auto deadline = DeadlineAfter(1000);
  for (;;) {
    asio::error_code ec;
    std::size_t n = sock_->send_to(asio::buffer(wire), to, 0, ec);
    if (!ec) {
      if (log::Enabled(log::Level::Trace)) log::Trace(fmt::format("Write UDP {} bytes", n));
      return util::err::Ok();
    }
    // Anything but a full buffer fails at once; a buffer still full at the deadline fails with the
    // would-block message.
    if ((ec != asio::error::would_block && ec != asio::error::try_again) || MsLeft(deadline) == 0)
      return fail(Error(ec.message()));
    pollfd pfd{sock_->native_handle(), POLLOUT, 0};
    (void)::poll(&pfd, 1, MsLeft(deadline));
  }
}

std::size_t DefaultUDPHandler::DrainUdp() {
  std::shared_lock lock(mu_);
  if (!sock_) return 0;
  std::size_t n = 0;
  std::array<std::uint8_t, kDatagramSize> buf;
  for (;;) {
    asio::error_code ec;
    Endpoint from;
    sock_->receive_from(asio::buffer(buf), from, 0, ec);
    // The socket does not block, so an empty queue shows up as an error and ends the loop without
    // waiting. Datagrams are counted without being parsed.
    if (ec) break;
    ++n;
    if (log::Enabled(log::Level::Debug))
      log::WithField("raddr", EndpointText(from)).Debug("Drop stale UDP packet");
  }
  return n;
}

UDPHandler& GetUDPHandler() {
  // Built on the first call, which C++ makes safe between threads, and destroyed at process exit.
  static DefaultUDPHandler handler;
  return handler;
}

}  // namespace relvane::proto::socket::udp
