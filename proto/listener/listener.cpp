/*
 * Accepts device connections on a plain TCP and a TLS port and passes them to the handler given to
 * Start, within a limit on admissions in progress. Each listener has its own strand for its
 * accepts, back-off timer and closing, so that state needs no lock; what the loops and callers
 * share sits behind mu_ or in atomics. Start counts a loop in running_ before posting it, the loop
 * reports its end through LoopEnded, and Stop waits for the count to reach zero, because the loops
 * hold a bare pointer to the server.
 */
#include "proto/listener/listener.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "proto/socket/address.h"
#include "util/log/log.h"
#include "util/thread/start.h"

namespace relvane::proto::listener {

using util::err::Fail;
using util::err::Ok;
using util::err::Status;
namespace log = util::log;

// Shared ownership matters here: a pending accept, timer wait or close holds the listener too. The
// strand is declared before the acceptor and the timer, which are built on it.
struct DefaultDeviceServer::Listener {
  explicit Listener(bool isTLS)
      : tls(isTLS),
        strand(asio::make_strand(socket::io::GetIoContext())),
        acceptor(strand),
        backoff(strand) {}

  const char* Word() const { return tls ? "SSL" : "TCP"; }

  const bool tls;
  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer backoff;
  std::chrono::milliseconds delay{0};
  bool closing = false;  // strand only
  std::uint16_t port = 0;
};

namespace {

// Accept failures that pass: the loop backs off and tries again.
bool IsTransient(const std::error_code& ec) {
  // Without a pause, an accept that ran out of descriptors would fail again at once in a tight
  // loop. An error not listed, such as the aborted operation of a closed acceptor, ends the loop.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::interrupted || ec == asio::error::network_down ||
         ec == asio::error::timed_out || ec == std::errc::protocol_error ||
         ec == std::errc::too_many_files_open_in_system;
}

}  // namespace

DefaultDeviceServer::DefaultDeviceServer() : handshaking_(std::make_shared<std::atomic<std::size_t>>(0)) {}

DefaultDeviceServer::~DefaultDeviceServer() { Stop(); }

void DefaultDeviceServer::SetMaxHandshakes(std::size_t limit) { maxHandshakes_.store(limit); }

std::size_t DefaultDeviceServer::Handshaking() const { return handshaking_->load(); }

util::err::Result<std::shared_ptr<DefaultDeviceServer::Listener>> DefaultDeviceServer::Listen(int port, bool tls) {
  auto l = std::make_shared<Listener>(tls);
  std::error_code ec;
  // Every local interface: dual-stack where the host has IPv6, else IPv4.
  asio::ip::tcp::endpoint ep(asio::ip::tcp::v6(), static_cast<std::uint16_t>(port));
  l->acceptor.open(ep.protocol(), ec);
  if (!ec) {
    l->acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      // An acceptor that is already open cannot be opened again, so the IPv6 one is closed before
      // the IPv4 attempt.
      l->acceptor.close();
    }
  }
  if (ec) {
    ec.clear();
    ep = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), static_cast<std::uint16_t>(port));
    l->acceptor.open(ep.protocol(), ec);
  }
  // Has to be set before bind to have an effect on it. From here the first error skips the
  // remaining steps and is the one reported.
  if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) l->acceptor.bind(ep, ec);
  if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    l->acceptor.close(ignored);
    return Fail(util::err::Errorf("listen tcp :{}: {}", port, ec.message()));
  }
  // Asks the socket, as port 0 lets the system choose. Written before the listener is shared, so
  // the port getters may read it off the strand.
  l->port = l->acceptor.local_endpoint(ec).port();
  return l;
}

Status DefaultDeviceServer::Start(int port, int sslPort, AcceptHandler acceptHandler) {
  log::WithField("tcp", port).WithField("tls", sslPort).Info("Starting the device server...");
  crypto::cert::InitCert();
  auto tlsCtx = crypto::tls_context::GetTLSConfig();

  // Taken out under the lock, closed after it is released. The old loops stay counted in running_
  // until they end, so a later Stop waits for them as well.
  std::shared_ptr<Listener> oldTCP, oldSSL;
  {
    std::lock_guard lock(mu_);
    handler_ = std::move(acceptHandler);
    tlsCtx_ = tlsCtx;
    oldTCP = std::exchange(tcpListener_, nullptr);
    oldSSL = std::exchange(sslListener_, nullptr);
  }
  if (oldTCP) {
    log::Warn("Close the existing listener first");
    CloseListener(oldTCP);
  }
  if (oldSSL) {
    log::Warn("Close the existing listener first");
    CloseListener(oldSSL);
  }

  auto tcp = Listen(port, false);
  if (!tcp) {
    auto e = util::err::Wrap("Cannot start the TCP server", tcp.error());
    log::Error(e.Text());
    return Fail(e);
  }
  {
    std::lock_guard lock(mu_);
    tcpListener_ = *tcp;
    ++running_;
  }
  asio::post((*tcp)->strand, [this, l = *tcp] {
    log::Info("Start accepting TCP cocnnections");
    AcceptNext(l);
  });

  std::shared_ptr<Listener> ssl;
  if (!tlsCtx) {
    auto e = util::err::Wrap("Cannot start the SSL server", util::err::Error("no TLS configuration"));
    log::Error(e.Text());
    return Fail(e);
  }
  auto sslRes = Listen(sslPort, true);
  if (!sslRes) {
    auto e = util::err::Wrap("Cannot start the SSL server", sslRes.error());
    log::Error(e.Text());
    return Fail(e);
  }
  {
    std::lock_guard lock(mu_);
    sslListener_ = *sslRes;
    ++running_;
  }
  asio::post((*sslRes)->strand, [this, l = *sslRes] {
    log::Info("Start accepting SSL cocnnections");
    AcceptNext(l);
  });

  if (auto* mgr = dynamic_cast<device::DefaultDeviceManager*>(&device::GetManager())) {
    mgr->StartConnEventTask();
  } else {
    util::thread::StartOrExit([] { device::GetManager().HandleConnChangeEvent(); }, "connection event").detach();
  }
  return Ok();
}

// Starts one accept, whose completion starts the next once Admit has returned; a handler that
// blocks therefore holds up its listener. Each new socket gets a strand of its own.
void DefaultDeviceServer::AcceptNext(const std::shared_ptr<Listener>& l) {
  l->acceptor.async_accept(asio::make_strand(socket::io::GetIoContext()), [this, l](std::error_code ec,
                                                                              asio::ip::tcp::socket sock) {
    // Runs on the listener's strand.
    if (!ec) {
      l->delay = std::chrono::milliseconds(0);
      std::error_code addrEc;
      auto peer = sock.remote_endpoint(addrEc);
      std::string remote = addrEc ? std::string() : socket::RemoteAddrText(peer);
      Conn conn;
      if (l->tls) {
        std::shared_ptr<asio::ssl::context> ctx;
        {
          std::lock_guard lock(mu_);
          ctx = tlsCtx_;
        }
        conn = socket::connection::Conn::NewTLS(std::move(sock), ctx);
      } else {
        conn = socket::connection::Conn::NewTCP(std::move(sock));
      }
      conn->Log().Info(fmt::format("Accept a {} connection", l->Word()));
      Admit(l, std::move(conn));
      AcceptNext(l);
      return;
    }
    if (!l->closing && l->acceptor.is_open() && IsTransient(ec)) {
      log::Error(fmt::format("Cannot accept a {} connection: {}", l->Word(), ec.message()));
      // Doubles from 10 ms up to a second: 10, 20, 40, 80, 160, 320, 640, then 1000 in place of
      // 1280. A successful accept resets it.
      l->delay = std::min(std::chrono::milliseconds(1000), std::max(std::chrono::milliseconds(10), l->delay * 2));
      l->backoff.expires_after(l->delay);
      l->backoff.async_wait([this, l](std::error_code) {
        // Reached by expiry and by cancel alike, so the state decides, not the error code. This
        // also catches a close that came after the timer had already fired.
        if (l->closing || !l->acceptor.is_open()) {
          log::Error(fmt::format("Cannot accept a {} connection: use of closed network connection", l->Word()));
          log::Info(fmt::format("Stop accepting {} cocnnections", l->Word()));
          LoopEnded();
          return;
        }
        AcceptNext(l);
      });
      return;
    }
    log::Error(fmt::format("Cannot accept a {} connection: {}", l->Word(),
                           l->closing ? std::string("use of closed network connection") : ec.message()));
    log::Info(fmt::format("Stop accepting {} cocnnections", l->Word()));
    LoopEnded();
  });
}

void DefaultDeviceServer::Admit(const std::shared_ptr<Listener>& l, Conn conn) {
  auto count = handshaking_;
  const std::size_t limit = maxHandshakes_.load();
  // Takes the slot first and checks after, since the two loops can be here at once. With a limit
  // of 2, earlier counts 0 and 1 pass, while 2 is refused and its slot given back.
  if (count->fetch_add(1) >= limit) {
    count->fetch_sub(1);
    conn->Log().Error(fmt::format("Cannot accept a {} connection: {} connections are in handshake already", l->Word(),
                                  limit));
    conn->Close();
    return;
  }
  // Copied so that the handler runs without mu_ held. Its done callback must run once per admitted
  // connection, as a missed call keeps the slot taken; it holds the counter itself, not the
  // server.
  AcceptHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  // The handler only starts the admission: the handshake waits on the link,
  // holding no thread.
  handler(conn, device::GetConnectionHandler(), device::GetConnHandler(), device::GetAsyncPacketHandler(),
          device::GetManager(), [count](util::err::Status) { count->fetch_sub(1); });
}

void DefaultDeviceServer::LoopEnded() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  cv_.notify_all();
}

// Only posts the closing, as acceptor and timer belong to the strand. The flag is set first, so
// the completions set off by the close and the cancel see it.
void DefaultDeviceServer::CloseListener(const std::shared_ptr<Listener>& l) {
  asio::post(l->strand, [l] {
    l->closing = true;
    std::error_code ec;
    l->acceptor.close(ec);
    l->backoff.cancel();
  });
}

void DefaultDeviceServer::Stop() {
  std::shared_ptr<Listener> tcp, ssl;
  {
    std::lock_guard lock(mu_);
    tcp = tcpListener_;
    ssl = sslListener_;
  }
  if (tcp) CloseListener(tcp);
  if (ssl) CloseListener(ssl);
  std::unique_lock lock(mu_);
  // Waiting releases mu_, which LoopEnded needs to lower the count. If no loop was started, the
  // count is 0 and this returns at once.
  cv_.wait(lock, [&] { return running_ <= 0; });
  tcpListener_.reset();
  sslListener_.reset();
}

std::uint16_t DefaultDeviceServer::TCPPort() const {
  std::lock_guard lock(mu_);
  return tcpListener_ ? tcpListener_->port : 0;
}

std::uint16_t DefaultDeviceServer::SSLPort() const {
  std::lock_guard lock(mu_);
  return sslListener_ ? sslListener_->port : 0;
}

// Allocated and never deleted, so the destructor, which blocks in Stop, does not run at process
// exit.
DefaultDeviceServer& GetDeviceServer() {
  static DefaultDeviceServer* server = new DefaultDeviceServer();
  return *server;
}

}  // namespace relvane::proto::listener
