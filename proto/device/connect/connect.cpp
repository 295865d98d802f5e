/*
 * Dials devices and turns each socket into a registered link. Start creates an Attempt, which runs
 * on its own strand: it resolves the address, connects, does the TLS handshake if asked, and then
 * the link handshake. A set-up worker then binds the link, publishes the event, calls the hook and
 * starts the receive loop. Pending handlers hold the attempt by shared pointer, so it lives as
 * long as a step is outstanding. Connect and ConnectSSL wait on a future for the same path.
 */
#include "proto/device/connect/connect.h"

#include <algorithm>
#include <charconv>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include "proto/crypto/tls_context/tls_context.h"
#include "proto/device/task_pool.h"
#include "proto/settings/settings.h"
#include "proto/socket/io/io.h"
#include "proto/socket/limits.h"
#include "util/conv/quote.h"
#include "util/log/log.h"

namespace relvane::proto::device::connect {

namespace {

using socket::connection::Conn;
using socket::connection::ConnectionEventType;
using util::err::Error;
using util::err::Fail;
using util::err::Result;
using util::err::Status;
using tcp = asio::ip::tcp;

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" ("[v6]:port" for IPv6).
Result<HostPort> SplitHostPort(const std::string& address) {
  HostPort hp;
  // "[::1]:80" has its bracket at index 4, so the host is the 3 characters from index 1, "::1",
  // and the port starts at index 6.
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos)
      return Fail(fmt::format("address {}: missing ']' in address", util::conv::QuoteAddress(address)));
    hp.host = address.substr(1, close - 1);
    // This check also guarantees that close + 2 is not past the end, where substr would throw.
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Fail(fmt::format("address {}: missing port in address", util::conv::QuoteAddress(address)));
    }
    hp.port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos)
      return Fail(fmt::format("address {}: missing port in address", util::conv::QuoteAddress(address)));
    hp.host = address.substr(0, colon);
    hp.port = address.substr(colon + 1);
    // The split is at the last colon, so an unbracketed "::1:80" leaves "::1" as the host and is
    // refused here as ambiguous.
    if (hp.host.find(':') != std::string::npos) {
      return Fail(fmt::format("address {}: too many colons in address", util::conv::QuoteAddress(address)));
    }
  }
  if (hp.port.empty()) hp.port = "0";
  return hp;
}

// Accepts only text that is a number from end to end: "80x" stops early, "70000" is over the
// range, and "" and "-1" do not parse; all four give none.
std::optional<unsigned short> NumericPort(const std::string& port) {
  unsigned p = 0;
  auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (perr != std::errc() || ptr != port.data() + port.size() || p > 65535) return std::nullopt;
  return static_cast<unsigned short>(p);
}

// The endpoint of an address written with a numeric host (or none, for any
// local address) and port, without asking a resolver; none when the address
// needs one.
Result<std::optional<tcp::endpoint>> NumericEndpoint(const std::string& address, const HostPort& hp) {
  auto port = NumericPort(hp.port);
  // A number that is no port is refused here: the system's resolver would
  // take it modulo 65536 and dial another port.
  if (!port && !hp.port.empty() &&
      std::all_of(hp.port.begin(), hp.port.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; }))
    return Fail(fmt::format("lookup {}: invalid port", util::conv::QuoteAddress(address)));
  if (hp.host.empty()) {
    // Without a host there is nothing to look up, so a port written as a service name fails here
    // too.
    if (!port) return Fail(fmt::format("lookup {}: invalid port", util::conv::QuoteAddress(address)));
    return std::optional<tcp::endpoint>(tcp::endpoint(asio::ip::address_v4::any(), *port));
  }
  std::error_code ec;
  auto ip = asio::ip::make_address(hp.host, ec);
  // An empty optional is not a failure: the host is a name, or the port is a service name, and the
  // caller goes on to the resolver.
  if (ec || !port) return std::optional<tcp::endpoint>();
  return std::optional<tcp::endpoint>(tcp::endpoint(ip, *port));
}

// Resolves "host:port" to one endpoint, asking the system's resolver when the
// host is a name. Blocking: only for the gateway's own address.
Result<tcp::endpoint> ResolveTCP(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto numeric = NumericEndpoint(address, *hp);
  if (!numeric) return Fail(numeric.error());
  // The first star opens the Result, the second the optional inside it.
  if (*numeric) return **numeric;
  std::error_code ec;
  tcp::resolver resolver(socket::io::GetIoContext());
  auto results = resolver.resolve(hp->host, hp->port, ec);
  if (ec) return Fail(fmt::format("lookup {}: {}", util::conv::QuoteAddress(address), ec.message()));
  if (results.empty()) return Fail(fmt::format("lookup {}: no such host", util::conv::QuoteAddress(address)));
  // Only the first address is used; the others are not tried.
  return results.begin()->endpoint();
}

// IPv6 gets brackets, so the port stays distinct from the address and SplitHostPort can read the
// text back.
std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The local end of outgoing links: device_server.ip with any port. Not
// resolved: none, with its text for the log.
std::pair<std::optional<tcp::endpoint>, std::string> LocalEndpoint() {
  const std::string ip = settings::GetServerConfig().IP;
  if (ip.empty()) return {std::nullopt, ":0"};
  auto l = ResolveTCP(ip.find(':') != std::string::npos && ip.front() != '[' ? "[" + ip + "]:0" : ip + ":0");
  if (!l) {
    util::log::Error(util::err::Wrap("Cannot resolve the server address", l.error()).Text());
    // Not fatal: Dial skips the bind when there is no local endpoint, and the system picks the
    // source address.
    return {std::nullopt, "<nil>"};
  }
  return {*l, EndpointText(*l)};
}

}  // namespace

// One outgoing attempt. Its socket, timer and resolver live on a strand of
// its own; each step starts the next from its completion, so nothing waits.
struct DefaultConnectHandler::Attempt : std::enable_shared_from_this<Attempt> {
  Attempt(DefaultConnectHandler& h, Target t, OnLinkedDone d)
      : handler(h),
        target(std::move(t)),
        done(std::move(d)),
        strand(asio::make_strand(socket::io::GetIoContext())),
        sock(strand),
        timer(strand),
        resolver(strand) {}

  // A plain reference, so the handler must outlive every attempt it starts.
  DefaultConnectHandler& handler;
  const Target target;
  OnLinkedDone done;
  // Must stay declared before the socket, timer and resolver: members are initialised in
  // declaration order, and these three are built from it.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::socket sock;
  asio::steady_timer timer;
  tcp::resolver resolver;
  // Set by Start before Run is posted, and only read after that.
  std::optional<tcp::endpoint> local;
  std::string localText;
  tcp::endpoint remote;
  bool timedOut = false;  // strand only

  // Hands the result to done on a set-up worker.
  void Complete(Result<Linked> r) {
    // Taking done out and clearing it makes a second Complete do nothing, so the caller hears one
    // result. The explicit null is needed because a moved-from std::function has no specified
    // state.
    auto d = std::move(done);
    done = nullptr;
    if (!d) return;
    auto task = [d, r = std::move(r)]() mutable { d(std::move(r)); };
    if (!SetupPool().Submit(task)) task();
  }

  // On the strand: the device's address, then the dial, under one deadline.
  void Run() {
    timer.expires_after(socket::HandshakeTimeout());
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec) return;
      // The handlers aborted below run later on the strand and read this flag, so they report a
      // time-out and not a cancelled operation.
      self->timedOut = true;
      self->resolver.cancel();
      std::error_code ignored;
      self->sock.close(ignored);
    });
    // Captures a bare this; in the resolver's handler, the self captured beside it keeps the
    // attempt alive.
    auto failResolve = [this](const Error& cause) {
      timer.cancel();
      Error e = util::err::Wrap("Cannot resolve the device address", cause);
      util::log::Error(e.Text());
      Complete(Fail(e));
    };
    auto hp = SplitHostPort(target.Address);
    if (!hp) return failResolve(hp.error());
    auto numeric = NumericEndpoint(target.Address, *hp);
    if (!numeric) return failResolve(numeric.error());
    if (*numeric) return Dial(**numeric);
    // A name: the system's resolver, still under the deadline.
    resolver.async_resolve(hp->host, hp->port,
                           asio::bind_executor(strand, [self = shared_from_this(), failResolve](
                                                           const std::error_code& ec, tcp::resolver::results_type rs) {
                             const auto a = util::conv::QuoteAddress(self->target.Address);
                             // Tested before ec, because a cancelled lookup also sets ec, and
                             // because a good answer that arrives after the deadline must not
                             // start a dial that no timer guards.
                             if (self->timedOut) return failResolve(Error(fmt::format("lookup {}: i/o timeout", a)));
                             if (ec) return failResolve(Error(fmt::format("lookup {}: {}", a, ec.message())));
                             if (rs.empty()) return failResolve(Error(fmt::format("lookup {}: no such host", a)));
                             self->Dial(rs.begin()->endpoint());
                           }));
  }

  void Dial(const tcp::endpoint& to) {
    remote = to;
    util::log::Trace(target.TLS ? fmt::format("Trying to connect SSL to {} from {}", EndpointText(remote), localText)
                                : fmt::format("Trying to connect to {} from {}", EndpointText(remote), localText));
    std::error_code ec;
    // Opened by hand, with the remote's address family, because the socket has to exist before it
    // can be bound to the local address. A local address of the other family makes the bind fail,
    // and the attempt with it.
    sock.open(remote.protocol(), ec);
    if (!ec && local) sock.bind(*local, ec);
    if (ec) return DialFailed(ec);
    sock.async_connect(remote, asio::bind_executor(strand, [self = shared_from_this()](const std::error_code& ec) {
                         // The connect can succeed just as the deadline fires; the timer has
                         // closed the socket by then, so this counts as a failure even with ec
                         // clear.
                         if (ec || self->timedOut) return self->DialFailed(ec);
                         self->timer.cancel();
                         self->Connected();
                       }));
  }

  // Serves a failed open or bind as well as a failed connect. timedOut is preferred to ec for the
  // text, since ec may then be clear or only say that the operation was aborted.
  void DialFailed(const std::error_code& ec) {
    timer.cancel();
    std::error_code ignored;
    sock.close(ignored);
    const std::string why = timedOut ? std::string("i/o timeout") : ec.message();
    Error e = util::err::Wrap("Cannot connect to the device",
                              Error(fmt::format("dial tcp {}: {}", EndpointText(remote), why)));
    util::log::Error(e.Text());
    Complete(Fail(e));
  }

  // A plain link is registered first, because the key that AddNotSecured returns goes into the
  // link handshake. A TLS link is registered only once its TLS handshake has succeeded. Either way
  // the connection takes over the socket, so later failures close conn and not sock.
  void Connected() {
    if (!target.TLS) {
      auto conn = Conn::NewTCP(std::move(sock));
      conn->Log().Info("Start handling direct connection");
      auto key = handler.connHandler_.AddNotSecured(conn);
      if (!key) {
        // Closing is enough here, as the link was not added; once it is in the table, failures
        // also call Delete.
        conn->Close();
        return Complete(Fail(key.error()));
      }
      proto::packet::VL2Handshake own{};
      // Bounded by the shorter of the two sizes; bytes that a short key does not fill stay zero
      // from the initialiser.
      std::copy_n(key->begin(), std::min(key->size(), own.Key.size()), own.Key.begin());
      return Handshake(conn, own);
    }
    auto conn = Conn::NewTLS(std::move(sock), crypto::tls_context::GetTLSConfig());
    auto tcpField = [conn] { return util::log::WithConn(conn.get(), util::log::ConnKind::TCP); };
    tcpField().Info("Start handling direct SSL connection");
    conn->StartTLSHandshake(socket::HandshakeTimeout(), [self = shared_from_this(), conn, tcpField](Status st) {
      if (!st) {
        conn->Close();
        Error e = util::err::Wrap("Cannot SSL handshake", st.error());
        tcpField().Error(e.Text());
        return self->Complete(Fail(e));
      }
      if (auto added = self->handler.connHandler_.Add(conn); !added) {
        conn->Close();
        return self->Complete(Fail(added.error()));
      }
      self->Handshake(conn, proto::packet::VL2Handshake{});
    });
  }

  void Handshake(const ConnPtr& conn, const proto::packet::VL2Handshake& own) {
    handler.connCmdHandler_.StartHandshake(conn, own, [self = shared_from_this(), conn](auto hs) {
      auto& h = self->handler;
      if (!hs) {
        conn->Close();
        h.connHandler_.Delete(conn);
        Error e = util::err::Wrap(
            self->target.TLS ? "Cannot handshake the direct SSL connection" : "Cannot handshake the direct connection",
            hs.error());
        (self->target.TLS ? util::log::WithConn(conn.get(), util::log::ConnKind::TCP) : conn->Log()).Error(e.Text());
        return self->Complete(Fail(e));
      }
      // Binding and starting the loop take the tables' locks: not here on
      // the link's strand.
      auto link = [self, conn, result = *hs]() { self->Link(conn, result); };
      if (!SetupPool().Submit(link)) link();
    });
  }

  // On a set-up worker.
  void Link(const ConnPtr& conn, const command::conn::HandshakeResult& hs) {
    auto& h = handler;
    // Taken out as in Complete, but called directly, since this step is already meant for a
    // worker.
    auto d = std::move(done);
    done = nullptr;
    auto fail = [&](Error e) {
      conn->Close();
      h.connHandler_.Delete(conn);
      d(Fail(std::move(e)));
    };
    // Tests whether an id was given, not its value, so an expected id of 0 is compared too. If
    // 1001 is expected and 1002 answers, the link is closed before SetDeviceInfo.
    if (target.ExpectedID && hs.Info.ID != *target.ExpectedID) {
      // Another device answers at this address: nothing of it is bound.
      auto e = util::err::Errorf("Cannot reconnect: device at {} announced ID {}",
                                 util::conv::QuoteAddress(target.Address), hs.Info.ID);
      util::log::WithField("devID", *target.ExpectedID).Error(e.Text());
      return fail(e);
    }
    if (auto st = h.connHandler_.SetDeviceInfo(conn, hs.Info); !st) return fail(st.error());
    if (auto st = h.connHandler_.SetHandshake(conn, hs.Handshake); !st) return fail(st.error());
    // Published only after the device info and handshake are stored, so that whoever reacts to the
    // event can find them.
    h.connHandler_.NotifyConnectionEvent(
        {hs.Info.ID, target.TLS ? ConnectionEventType::TLS_CONNECTED : ConnectionEventType::TCP_CONNECTED});
    if (h.onLinked_) h.onLinked_(conn, hs.Info, target.TLS);
    // Started after the hook has returned, so the device is recorded before its packets are
    // handled. The link may already have ended when done runs, so a receiver that records it
    // should check that it is still live.
    h.asyncHandler_.Start(conn, hs.Info.ID);
    d(Linked{hs.Info, conn});
  }
};

// May block while the gateway's own address is resolved, if that is a name. Nothing here keeps the
// attempt: the posted task holds it first, then its pending handlers do.
void DefaultConnectHandler::Start(const Target& target, OnLinkedDone done) {
  auto attempt = std::make_shared<Attempt>(*this, target, std::move(done));
  // The local address is the gateway's own setting: read here, on the
  // caller's thread, never on an I/O thread.
  std::tie(attempt->local, attempt->localText) = LocalEndpoint();
  // Posted and not called directly, because the socket, timer and resolver may be touched only on
  // the strand.
  asio::post(attempt->strand, [attempt] { attempt->Run(); });
}

namespace {

Result<SystemInfo> Wait(ConnectHandler& h, Target target) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<Result<Linked>>>();
  auto fut = done->get_future();
  h.Start(target, [done](Result<Linked> r) { done->set_value(std::move(r)); });
  // Has no limit of its own and relies on done being called. If done ran before Start returned,
  // the value is already there and this does not block.
  auto r = fut.get();
  if (!r) return Fail(r.error());
  return r->Info;
}

}  // namespace

// The empty last field means no expected id: whichever device answers is accepted.
Result<SystemInfo> ConnectHandler::Connect(const std::string& address) { return Wait(*this, {address, false, {}}); }

Result<SystemInfo> ConnectHandler::ConnectSSL(const std::string& address) { return Wait(*this, {address, true, {}}); }

DefaultConnectHandler& GetConnectHandler() {
  // Never deleted, so the reference that running attempts hold stays valid until the process ends.
  static auto* h = new DefaultConnectHandler(socket::connection::GetConnectionHandler(), command::conn::GetConnHandler(),
                                             handler::receive::GetAsyncPacketHandler());
  return *h;
}

}  // namespace relvane::proto::device::connect
