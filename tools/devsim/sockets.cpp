// Opening the device's sockets: connecting to the gateway, listening for
// its connections, and TLS on top.

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "tools/devsim/session.h"

namespace relvane::tools::devsim {

namespace {

// One TLS client context per CA file, shared by every device that uses it.
util::err::Result<std::shared_ptr<asio::ssl::context>> ClientTlsContext(const std::string& caFile) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<asio::ssl::context>> cache;
  // Held while the context is made, so devices starting together with the same file load it once
  // and share the result. A cached context stays for the life of the process, and later changes to
  // the file are not picked up.
  std::lock_guard lk(mu);
  auto& slot = cache[caFile];
  if (slot) return slot;
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    if (caFile.empty()) {
      ctx->set_verify_mode(asio::ssl::verify_none);
    } else {
      ctx->load_verify_file(caFile);
      ctx->set_verify_mode(asio::ssl::verify_peer);
    }
    slot = ctx;
    return slot;
  } catch (const std::exception& e) {
    // Takes out the empty entry that the lookup made, so the next call tries the file again.
    cache.erase(caFile);
    return util::err::Fail(util::err::Errorf("Cannot make the TLS client context: {}", e.what()));
  }
}

// Opens a socket for a connection to ep as the options ask: the receive
// buffer a misbehaving device wants, the local address to connect from.
asio::error_code OpenOutgoing(tcp::socket& sock, const tcp::endpoint& ep, const Options& opts) {
  asio::error_code ec;
  sock.open(ep.protocol(), ec);
  // Set before connecting, because TCP settles its window scaling when the connection opens. Each
  // step here runs only if those before it succeeded, so the first error is the one returned.
  if (!ec && opts.misbehave.receiveBuffer > 0) {
    sock.set_option(asio::socket_base::receive_buffer_size(opts.misbehave.receiveBuffer), ec);
  }
  if (!ec && !opts.localAddress.empty()) {
    auto local = asio::ip::make_address(opts.localAddress, ec);
    // Port 0 lets the system pick the local port.
    if (!ec) sock.bind(tcp::endpoint(local, 0), ec);
  }
  return ec;
}

}  // namespace

namespace detail {

// Both accepted and outgoing connections end up here. A plain session is adopted and started at
// once; on TLS both steps, and the call to done, wait for the handshake in StartTls.
void DeviceCore::OnConnected(Strand strand, tcp::socket sock, std::function<void(util::err::Status)> done,
                             std::chrono::milliseconds tlsTimeout) {
  asio::error_code ec;
  // Small packets go out without waiting to be gathered into larger ones. A failure is ignored, as
  // the link works without the option.
  sock.set_option(tcp::no_delay(true), ec);
  auto s = std::make_shared<Session>(shared_from_this(), strand, std::move(sock));
  if (opts.transport == Transport::kTLS) {
    auto tlsCtx = ClientTlsContext(opts.caFile);
    if (!tlsCtx) {
      if (done) done(std::unexpected(tlsCtx.error()));
      return;
    }
    s->StartTls(*tlsCtx, tlsTimeout, std::move(done));
    return;
  }
  Adopt(s);
  s->Start();
  if (done) done(util::err::Ok());
}

void DeviceCore::AcceptNext(const std::shared_ptr<tcp::acceptor>& acc) {
  // Each accepted socket gets a strand of its own, so a session's handlers run one at a time
  // without holding up the acceptor or other sessions.
  auto strand = asio::make_strand(ctx);
  acc->async_accept(strand, [self = shared_from_this(), acc, strand](const asio::error_code& ec, tcp::socket sock) {
    if (ec) {
      // The acceptor was closed by StopListening or replaced by Listen. Returning here ends the
      // chain of accepts and drops its hold on the acceptor.
      if (ec == asio::error::operation_aborted || !acc->is_open()) return;
      // A transient failure (no file descriptors...): try again shortly.
      auto t = std::make_shared<asio::steady_timer>(acc->get_executor(), std::chrono::milliseconds(50));
      // The timer uses the acceptor's executor, where the acceptor is also closed, so is_open does
      // not race with the close. Capturing t keeps the timer alive until it fires.
      t->async_wait([self, acc, t](const asio::error_code&) {
        if (acc->is_open()) self->AcceptNext(acc);
      });
      return;
    }
    self->OnConnected(strand, std::move(sock), {}, std::chrono::milliseconds(5000));
    self->AcceptNext(acc);
  });
}

}  // namespace detail

// Returns at once and reports through done. Even an error found before connecting is posted to the
// context, so done does not run inside this call and the caller may hold a lock that done takes.
void Device::ConnectAsync(const std::string& host, std::uint16_t port,
                          std::function<void(const util::err::Status&)> done) {
  auto core = core_;
  auto strand = asio::make_strand(core->ctx);
  auto sock = std::make_shared<tcp::socket>(strand);
  auto finish = [done](util::err::Status st) {
    if (done) done(st);
  };
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    asio::post(core->ctx, [finish] { finish(util::err::Fail("Invalid address")); });
    return;
  }
  tcp::endpoint ep(addr, port);
  ec = OpenOutgoing(*sock, ep, core->opts);
  if (ec) {
    asio::post(core->ctx, [finish] { finish(util::err::Fail("Cannot open the socket")); });
    return;
  }
  sock->async_connect(ep, [core, sock, strand, finish](const asio::error_code& cec) {
    if (cec) {
      finish(util::err::Fail(util::err::Errorf("Cannot connect: {}", cec.message())));
      return;
    }
    // The 10 seconds limit the TLS handshake only; the TCP connect before it has no timer of its
    // own here.
    core->OnConnected(strand, std::move(*sock), finish, std::chrono::milliseconds(10000));
  });
}

// Blocks until handlers on the device's context report the outcome, so it must not be called from
// a thread that context needs to run them.
util::err::Status Device::Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  auto core = core_;
  auto strand = asio::make_strand(core->ctx);
  auto sock = std::make_shared<tcp::socket>(strand);
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return util::err::Fail(util::err::Errorf("Invalid address {}: {}", host, ec.message()));
  tcp::endpoint ep(addr, port);
  ec = OpenOutgoing(*sock, ep, core->opts);
  if (ec) return util::err::Fail(util::err::Errorf("Cannot open the socket: {}", ec.message()));

  // Shared with the handlers, which may still run after this call has timed out and returned.
  auto result = std::make_shared<std::promise<util::err::Status>>();
  auto fut = result->get_future();
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto finish = [result, once](util::err::Status st) {
    // Setting a promise twice throws, so only the first outcome is passed on.
    if (!once->exchange(true)) result->set_value(std::move(st));
  };
  auto timer = std::make_shared<asio::steady_timer>(strand, timeout);
  // Closing the socket makes the pending connect fail, and its handler then reports the error
  // through finish.
  timer->async_wait([sock](const asio::error_code& tec) {
    if (tec) return;
    asio::error_code ignored;
    sock->close(ignored);
  });
  sock->async_connect(ep, [core, sock, strand, timer, timeout, finish](const asio::error_code& cec) {
    timer->cancel();
    if (cec) {
      finish(util::err::Fail(util::err::Errorf("Cannot connect: {}", cec.message())));
      return;
    }
    core->OnConnected(strand, std::move(*sock), finish, timeout);
  });
  // The extra second gives the timer's close time to come back as a proper error: with a timeout
  // of 5 s the socket closes at 5 s and the wait gives up at 6 s.
  if (fut.wait_for(timeout + std::chrono::seconds(1)) != std::future_status::ready) {
    return util::err::Fail("Cannot connect: timed out");
  }
  return fut.get();
}

util::err::Result<std::uint16_t> Device::Listen(const std::string& address, std::uint16_t port) {
  auto strand = asio::make_strand(core_->ctx);
  auto acc = std::make_shared<tcp::acceptor>(strand);
  asio::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return util::err::Fail(util::err::Errorf("Invalid address {}: {}", address, ec.message()));
  tcp::endpoint ep(addr, port);
  acc->open(ep.protocol(), ec);
  // Must precede bind to have an effect; it lets a port be taken again while old connections on it
  // linger.
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && core_->opts.misbehave.receiveBuffer > 0) {
    // Accepted sockets take it over from the listening one.
    acc->set_option(asio::socket_base::receive_buffer_size(core_->opts.misbehave.receiveBuffer), ec);
  }
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::err::Fail(util::err::Errorf("Cannot listen on {}:{}: {}", address, port, ec.message()));
  // Reads the port back, so a caller who asked for port 0 learns which one the system chose.
  std::uint16_t bound = acc->local_endpoint(ec).port();
  std::shared_ptr<tcp::acceptor> old;
  {
    std::lock_guard lk(core_->mu);
    // The swap comes after bind and listen have succeeded, so a failed Listen leaves the previous
    // acceptor in service.
    old = std::move(core_->acceptor);
    core_->acceptor = acc;
  }
  // Asio sockets must not be used from two threads at once, so the old acceptor is closed on its
  // own strand, where AcceptNext uses it.
  if (old) asio::post(old->get_executor(), [old] {
      asio::error_code ignored;
      old->close(ignored);
    });
  asio::dispatch(acc->get_executor(), [core = core_, acc] { core->AcceptNext(acc); });
  return bound;
}

// Returns once the acceptor is closed; sessions already accepted go on. A second call finds no
// acceptor and returns at once.
void Device::StopListening() {
  std::shared_ptr<tcp::acceptor> acc;
  {
    std::lock_guard lk(core_->mu);
    acc = std::move(core_->acceptor);
  }
  if (!acc) return;
  std::promise<void> closed;
  auto fut = closed.get_future();
  // The reference to the local promise holds because wait keeps this frame alive until it is set.
  // The context must be running, and the caller must not be on the acceptor's strand, or the wait
  // would not end.
  asio::post(acc->get_executor(), [acc, &closed] {
    asio::error_code ec;
    acc->close(ec);
    closed.set_value();
  });
  fut.wait();
}

}  // namespace relvane::tools::devsim
