// The gateway's TLS server stream over real loopback sockets, against a
// client built on a general-purpose TLS stream: handshake, records in both
// directions (small, record-sized and larger, delivered in pieces), the end
// of the stream, handshake failure and time-out, and what a link keeps once
// it is idle again.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/proto/socket/link_peer.h"

#include "proto/packet/cmd/cmd.h"
#include "proto/settings/settings.h"
#include "proto/socket/connection/connection.h"
#include "proto/socket/io/io.h"
#include "proto/socket/limits.h"
#include "proto/socket/tcp/tcp.h"
#include "proto/socket/tls/server_stream.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::socket::tls::ServerStream;
using Strand = ServerStream::Strand;

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 251);
  return b;
}

// A socket for the client's TLS stream that hands the kernel at most
// `chunk` bytes per write and pauses between writes, so the server sees
// records (and the handshake) arrive in pieces.
class Dribble {
 public:
  using lowest_layer_type = asio::ip::tcp::socket;
  using executor_type = lowest_layer_type::executor_type;
  explicit Dribble(asio::ip::tcp::socket& s) : s_(s) {}
  lowest_layer_type& lowest_layer() { return s_; }
  const lowest_layer_type& lowest_layer() const { return s_; }
  executor_type get_executor() { return s_.get_executor(); }
  template <typename B>
  std::size_t read_some(const B& b, std::error_code& ec) {
    return s_.read_some(b, ec);
  }
  template <typename B>
  std::size_t write_some(const B& b, std::error_code& ec) {
    if (chunk == 0) return s_.write_some(b, ec);
    std::this_thread::sleep_for(200us);
    asio::const_buffer first = *asio::buffer_sequence_begin(b);
    return s_.write_some(asio::buffer(first, chunk), ec);
  }
  template <typename B, typename H>
  auto async_read_some(const B& b, H&& h) {
    return s_.async_read_some(b, std::forward<H>(h));
  }
  template <typename B, typename H>
  auto async_write_some(const B& b, H&& h) {
    return s_.async_write_some(b, std::forward<H>(h));
  }
  std::size_t chunk = 0;

 private:
  asio::ip::tcp::socket& s_;
};

// One loopback connection: the gateway's end as a TLS server stream on the
// gateway's I/O threads, the client's end driven with blocking calls.
class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = TestTLSConfig();
    ASSERT_TRUE(ctx_);
    asio::ip::tcp::acceptor acc(proto::socket::io::GetIoContext(),
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sock.connect(acc.local_endpoint());
    sock.set_option(asio::ip::tcp::no_delay(true));
    asio::ip::tcp::socket s(proto::socket::io::GetIoContext());
    acc.accept(s);
    server = ServerStream::New(std::move(s), ctx_->native_handle(), strand);
    clientCtx.set_verify_mode(asio::ssl::verify_none);
  }
  void TearDown() override {
    OnStrand([this] {
      std::error_code ec;
      server->Socket().close(ec);
    });
  }

  // Runs f on the server's strand and waits for it.
  void OnStrand(std::function<void()> f) {
    std::promise<void> done;
    asio::post(strand, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::error_code ServerHandshake() {
    auto p = std::make_shared<std::promise<std::error_code>>();
    auto f = p->get_future();
    asio::post(strand, [this, p] { server->AsyncHandshake([p](const std::error_code& ec) { p->set_value(ec); }); });
    if (f.wait_for(10s) != std::future_status::ready) return asio::error::timed_out;
    return f.get();
  }

  // Both ends shake hands; the client's end is ready for use afterwards.
  void Handshake() {
    std::error_code cec;
    std::thread c([&] { client.handshake(asio::ssl::stream_base::client, cec); });
    auto sec = ServerHandshake();
    c.join();
    ASSERT_FALSE(sec) << sec.message();
    ASSERT_FALSE(cec) << cec.message();
  }

  struct ReadResult {
    std::error_code ec;
    std::size_t n = 0;
  };
  ReadResult ServerReadSome(std::uint8_t* p, std::size_t n) {
    auto pr = std::make_shared<std::promise<ReadResult>>();
    auto f = pr->get_future();
    asio::post(strand, [this, pr, p, n] {
      server->AsyncReadSome(asio::buffer(p, n),
                            [pr](const std::error_code& ec, std::size_t got) { pr->set_value({ec, got}); });
    });
    if (f.wait_for(10s) != std::future_status::ready) return {asio::error::timed_out, 0};
    return f.get();
  }
  // Reads exactly out.size() bytes in reads of at most `piece` bytes.
  std::error_code ServerRead(Bytes& out, std::size_t piece) {
    std::size_t got = 0;
    while (got < out.size()) {
      auto r = ServerReadSome(out.data() + got, std::min(piece, out.size() - got));
      if (r.ec) return r.ec;
      EXPECT_GT(r.n, 0u);
      got += r.n;
    }
    return {};
  }
  // Starts a server write; the future completes with its result.
  std::future<ReadResult> ServerWrite(const Bytes& b) {
    auto pr = std::make_shared<std::promise<ReadResult>>();
    auto f = pr->get_future();
    asio::post(strand, [this, pr, &b] {
      server->AsyncWrite(asio::buffer(b), [pr](const std::error_code& ec, std::size_t n) { pr->set_value({ec, n}); });
    });
    return f;
  }
  std::size_t IdleBuffers() {
    std::size_t n = 0;
    OnStrand([&] { n = server->BufferedCapacity(); });
    return n;
  }

  std::shared_ptr<asio::ssl::context> ctx_;
  Strand strand{asio::make_strand(proto::socket::io::GetIoContext())};
  std::shared_ptr<ServerStream> server;
  asio::io_context cio;
  asio::ip::tcp::socket sock{cio};
  Dribble dribble{sock};
  asio::ssl::context clientCtx{asio::ssl::context::tls_client};
  asio::ssl::stream<Dribble&> client{dribble, clientCtx};
};

// Records cross in both directions whatever their size: one byte, exactly
// one record, just over one record, many records, and many small writes in a
// row; the server reads with tiny and with large buffers. Afterwards the link
// holds no transfer buffers beyond a small rest.
TEST_F(TlsStreamTest, DataCrossesBothWaysAndBuffersShrinkAfterwards) {
  Handshake();
  const std::size_t sizes[] = {1, 100, 16384, 16385, 70000, 300000};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    auto out = Pattern(size, static_cast<std::uint8_t>(size));
    auto w = ServerWrite(out);
    Bytes got(size);
    std::error_code ec;
    asio::read(client, asio::buffer(got), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    auto wr = w.get();
    EXPECT_FALSE(wr.ec) << wr.ec.message();
    EXPECT_EQ(wr.n, size);
    EXPECT_EQ(got, out);

    auto in = Pattern(size, static_cast<std::uint8_t>(size + 1));
    std::thread c([&] { asio::write(client, asio::buffer(in)); });
    // Tiny reads of the small sizes, one large read buffer for the big ones.
    Bytes read(size);
    EXPECT_FALSE(ServerRead(read, size > 20000 ? std::size_t{1} << 20 : 7));
    EXPECT_EQ(read, in);
    c.join();
  }

  // Many small writes queued back to back, as keep-alives and replies are.
  std::vector<Bytes> smalls;
  for (int i = 0; i < 200; ++i) smalls.push_back(Pattern(37 + i % 5, static_cast<std::uint8_t>(i)));
  Bytes expect;
  std::thread reader([&] {
    std::size_t total = 0;
    for (const auto& s : smalls) total += s.size();
    Bytes got(total);
    std::error_code ec;
    asio::read(client, asio::buffer(got), ec);
    EXPECT_FALSE(ec) << ec.message();
    Bytes all;
    for (const auto& s : smalls) all.insert(all.end(), s.begin(), s.end());
    EXPECT_EQ(got, all);
  });
  for (const auto& s : smalls) {
    auto r = ServerWrite(s).get();
    ASSERT_FALSE(r.ec) << r.ec.message();
  }
  reader.join();

  EXPECT_LE(IdleBuffers(), 3u * 1024u);
}

// The client's records reach the server a few bytes at a time, the handshake
// included; reads still return whole data in order.
TEST_F(TlsStreamTest, RecordsArrivingInPieces) {
  dribble.chunk = 5;
  Handshake();
  for (std::size_t size : {std::size_t{3}, std::size_t{5000}, std::size_t{17000}}) {
    SCOPED_TRACE(size);
    auto in = Pattern(size, 9);
    std::thread c([&] { asio::write(client, asio::buffer(in)); });
    Bytes read(size);
    EXPECT_FALSE(ServerRead(read, 4096));
    c.join();
    EXPECT_EQ(read, in);
  }
}

// Reading and writing at once: the server writes a large block while its
// read waits for the client, which writes only after it has read everything.
TEST_F(TlsStreamTest, ReadAndWriteInFlightTogether) {
  Handshake();
  auto big = Pattern(200000, 3);
  Bytes inbound(5000);
  auto pr = std::make_shared<std::promise<ReadResult>>();
  auto readDone = pr->get_future();
  std::shared_ptr<std::size_t> got = std::make_shared<std::size_t>(0);
  std::function<void()> readMore;
  asio::post(strand, [&, pr, got] {
    readMore = [&, pr, got] {
      server->AsyncReadSome(asio::buffer(inbound.data() + *got, inbound.size() - *got),
                            [&, pr, got](const std::error_code& ec, std::size_t n) {
                              *got += n;
                              if (ec || *got == inbound.size()) {
                                pr->set_value({ec, *got});
                              } else {
                                readMore();
                              }
                            });
    };
    readMore();
  });
  auto w = ServerWrite(big);
  Bytes seen(big.size());
  asio::read(client, asio::buffer(seen));
  EXPECT_EQ(seen, big);
  auto reply = Pattern(inbound.size(), 4);
  asio::write(client, asio::buffer(reply));
  ASSERT_EQ(readDone.wait_for(10s), std::future_status::ready);
  auto r = readDone.get();
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(inbound, reply);
  EXPECT_FALSE(w.get().ec);
}

// Data sent before the end still arrives; then the end reads as the end of
// the stream: eof when the client ended TLS first, a truncated stream when it
// just closed the socket. Writes to the peer that has gone fail.
class TlsStreamClose : public TlsStreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TlsStreamClose, PeerCloseEndsTheStream) {
  const bool notify = GetParam();
  Handshake();
  auto last = Pattern(300, 1);
  asio::write(client, asio::buffer(last));
  std::error_code ec;
  if (notify) {
    // Send close_notify without waiting for the server's, which it never
    // sends.
    client.async_shutdown([](const std::error_code&) {});
    cio.restart();
    cio.run_for(200ms);
  }
  // Half-close: unread tickets in the client's socket would turn a close
  // into a reset.
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  Bytes read(last.size());
  EXPECT_FALSE(ServerRead(read, 4096));
  EXPECT_EQ(read, last);
  Bytes more(10);
  auto r = ServerReadSome(more.data(), more.size());
  if (notify) {
    EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
  } else {
    EXPECT_EQ(r.ec, asio::ssl::error::stream_truncated) << r.ec.message();
  }
  sock.close(ec);
  auto big = Pattern(1 << 20, 2);
  std::error_code werr;
  for (int i = 0; i < 20 && !werr; ++i) {
    auto w = ServerWrite(big);
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    werr = w.get().ec;
  }
  EXPECT_TRUE(werr);
}

INSTANTIATE_TEST_SUITE_P(Ends, TlsStreamClose, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "CloseNotify" : "SocketOnly"; });

// A peer that does not speak TLS fails the handshake with OpenSSL's reason,
// and the stream stays failed. Where OpenSSL answers with an alert (a record
// it can frame but not accept), the alert reaches the peer first; plain
// packet bytes get none.
TEST_F(TlsStreamTest, HandshakeFailures) {
  struct Case {
    const char* name;
    Bytes sent;
    bool alert;
  };
  const Case cases[] = {
      {"plain packet bytes", {0x7B, 0x7B, 0x3C, 0x3C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false},
      {"unknown handshake message", {0x16, 0x03, 0x01, 0x00, 0x04, 0xFF, 0x00, 0x00, 0x00}, true},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      TearDown();
      sock.close();
      SetUp();
    }
    first = false;
    asio::write(sock, asio::buffer(c.sent));
    auto ec = ServerHandshake();
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
    EXPECT_FALSE(ec.message().empty());
    // What the peer receives before the server lets go.
    std::uint8_t got[16] = {};
    std::size_t n = 0;
    std::error_code rec;
    asio::async_read(sock, asio::buffer(got, c.alert ? 7 : 1), [&](const std::error_code& e, std::size_t k) {
      rec = e;
      n = k;
    });
    cio.restart();
    cio.run_for(c.alert ? 5s : 300ms);
    if (c.alert) {
      ASSERT_EQ(n, 7u) << rec.message();
      EXPECT_EQ(got[0], 0x15);  // an alert record
      EXPECT_EQ(got[5], 2);     // fatal
    } else {
      EXPECT_EQ(n, 0u);
    }
    sock.cancel();
    cio.restart();
    cio.run();
    Bytes b(4);
    EXPECT_EQ(ServerReadSome(b.data(), b.size()).ec, ec);
  }
}

// The same through a device link: the texts the rest of the gateway sees for
// a handshake that never comes, one that fails, and a device that leaves.
TEST(TlsLink, HandshakeAndEndTexts) {
  auto ctx = TestTLSConfig();
  ASSERT_TRUE(ctx);

  // Silence: the handshake time-out closes the link.
  Link mute = Connect(true, ctx);
  auto st = mute.conn->TLSHandshake(100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "i/o timeout");
  EXPECT_TRUE(mute.conn->IsClosed());

  // Plain bytes: OpenSSL's reason, and later exchanges fail the same way.
  Link plain = Connect(true, ctx);
  ASSERT_TRUE(plain.peer->Write(Bytes{0x7B, 0x7B, 0x3C, 0x3C, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto bad = plain.conn->TLSHandshake(5000ms);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text(), "EOF");
  EXPECT_NE(bad.error().Text(), "i/o timeout");
  EXPECT_EQ(plain.conn->TLSHandshake(5000ms).error().Text(), bad.error().Text());

  // A device that leaves after the handshake: the reader sees "EOF"; a link
  // closed by the gateway reports the closed connection.
  for (bool byGateway : {false, true}) {
    SCOPED_TRACE(byGateway);
    auto& table = proto::socket::connection::GetConnectionHandler();
    Link l = Connect(true, ctx);
    l.peer->sslCtx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    l.peer->sslCtx->set_verify_mode(asio::ssl::verify_none);
    l.peer->tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(l.peer->sock, *l.peer->sslCtx);
    std::error_code ec;
    std::thread client([&] { l.peer->tls->handshake(asio::ssl::stream_base::client, ec); });
    ASSERT_TRUE(l.conn->TLSHandshake(5000ms));
    client.join();
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(table.Add(l.conn));
    if (byGateway) {
      std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        l.conn->Close();
      });
      auto r = proto::socket::tcp::GetTCPHandler().ReceivePacket(l.conn, 5000ms);
      closer.join();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(),
                "Cannot receive packet: Cannot find the start code: use of closed network connection");
    } else {
      l.peer->Stop();
      auto r = proto::socket::tcp::GetTCPHandler().ReceivePacket(l.conn, 5000ms);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "Cannot receive packet: Cannot find the start code: EOF");
    }
    table.Delete(l.conn);
  }
}

}  // namespace
}  // namespace relvane::test
