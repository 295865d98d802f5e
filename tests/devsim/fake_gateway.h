/*
 * Plays the gateway's side of one connection, running asynchronous socket operations inside the
 * call that starts them. Accept or Dial opens the connection and, on TLS, wraps the socket in a
 * stream. On plain TCP, Handshake must follow before requests can be encrypted, since it creates
 * the cipher that Send and Read share. Incoming bytes gather in one frame reader, and a read error
 * not caused by a time-out marks the peer as closed.
 */
#pragma once

// A scripted gateway end for the simulator's own tests: one socket, plain or
// TLS (always the TLS server), driven step by step from the test thread with
// the byte-level packet helpers only.

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tools/devsim/wire.h"

namespace relvane::tools::devsim::testing {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A self-signed server certificate made for the test run.
struct TestCert {
  std::string certPem;
  std::string keyPem;

  static const TestCert& Get() {
    static TestCert c = Make();
    return c;
  }

  // A new certificate with a key of its own.
  static TestCert Make() {
    TestCert out;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Backdated by an hour to tolerate small clock differences; it expires a day from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    // Signed after the other fields are set, because the signature covers them; issuer equal to
    // subject and the certificate's own key make it self-signed.
    X509_sign(x, key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // p points into the BIO's memory, so the text is copied before BIO_free.
    out.certPem.assign(p, static_cast<std::size_t>(n));
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &p);
    out.keyPem.assign(p, static_cast<std::size_t>(n));
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
  }
};

class FakeGateway {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so a device may
  // connect before Accept is called.
  explicit FakeGateway(bool tls) : tls_(tls), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), sock_(io_) {
    if (tls_) {
      sslCtx_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      const auto& c = TestCert::Get();
      sslCtx_->use_certificate_chain(asio::buffer(c.certPem));
      sslCtx_->use_private_key(asio::buffer(c.keyPem), asio::ssl::context::pem);
    }
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  // Waits for the device to connect (and finishes the TLS handshake).
  bool Accept(std::chrono::milliseconds timeout = 5s) {
    bool ok = false;
    acceptor_.async_accept(sock_, [&](const asio::error_code& ec) { ok = !ec; });
    if (!RunUntil([&] { return ok; }, timeout)) return false;
    return StartTls();
  }

  // Dials a device that listens.
  bool Dial(std::uint16_t port, std::chrono::milliseconds timeout = 5s) {
    // Separate flags let a refused connection return at once instead of using up the time-out.
    bool ok = false, done = false;
    sock_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](const asio::error_code& ec) {
      ok = !ec;
      done = true;
    });
    if (!RunUntil([&] { return done; }, timeout) || !ok) return false;
    return StartTls();
  }

  // The handshake request with a fresh random key (zeros on TLS); keys the
  // cipher on plain TCP. Returns the device's reply.
  std::optional<Packet> Handshake(std::uint16_t seq = 0, std::uint32_t maxPacketSize = 0) {
    HandshakeRecord rec;
    rec.MaxPacketSize = maxPacketSize;
    if (!tls_) {
      std::random_device rd;
      for (auto& b : rec.Key) b = static_cast<std::uint8_t>(rd());
    }
    key_ = rec.Key;
    Header h = MakeHeader(0, cmd::kHandshake, seq);
    h.PayloadSize = kHandshakeSize;
    // Encoded without a cipher, as the peer learns the key from this very packet.
    sentHandshake_ = EncodePacket(h, util::record::Encode(rec), nullptr);
    WriteRaw(sentHandshake_);
    // Set after the request has gone out and before the reply is read, so the reply is the first
    // packet handled with the cipher. On TLS it stays null.
    if (!tls_) cipher_ = MakeCipher(rec.Key);
    return Read();
  }

  // Sends a request, encrypted on plain TCP, split to maxPacketSize.
  void Send(Header h, ByteSpan payload = {}, std::uint32_t maxPacketSize = 0) {
    for (auto& f : EncodeFragments(h, payload, maxPacketSize, cipher_.get())) WriteRaw(f);
  }

  void WriteRaw(const Bytes& b) {
    bool done = false;
    auto cb = [&](const asio::error_code&, std::size_t) { done = true; };
    if (tlsStream_) {
      asio::async_write(*tlsStream_, asio::buffer(b), cb);
    } else {
      asio::async_write(sock_, asio::buffer(b), cb);
    }
    RunUntil([&] { return done; }, 5s);
  }

  // The next packet, or none after the time-out or when the peer closed.
  std::optional<Packet> Read(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Packets already buffered come first, so several from one socket read serve later calls and
      // those received before a close are still returned. A failed result ends the read; an empty
      // one means more bytes are needed.
      auto next = reader_.Next(cipher_.get());
      if (!next) return std::nullopt;
      if (*next) return std::move(**next);
      if (eof_) return std::nullopt;
      auto room = reader_.Prepare(4096);
      bool done = false;
      auto cb = [&](const asio::error_code& ec, std::size_t n) {
        done = true;
        if (ec) {
          eof_ = true;
          return;
        }
        reader_.Commit(n);
      };
      if (tlsStream_) {
        tlsStream_->async_read_some(asio::buffer(room.data(), room.size()), cb);
      } else {
        sock_.async_read_some(asio::buffer(room.data(), room.size()), cb);
      }
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s || !RunUntil([&] { return done; }, std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
        asio::error_code ec;
        // The handler refers to locals of this loop, so it has to run before returning.
        sock_.cancel(ec);
        RunUntil([&] { return done; }, 1s);
        if (eof_) eof_ = false;  // the cancel, not the peer
        return std::nullopt;
      }
    }
  }

  // True when the peer closed the connection within the time-out.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Packets that arrive meanwhile are dropped. An empty result can also be a time-out, so eof_
      // decides.
      auto p = Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!p && eof_) return true;
    }
    return false;
  }

  const Cipher* GetCipher() const { return cipher_.get(); }
  const Bytes& SentHandshake() const { return sentHandshake_; }
  const std::array<std::uint8_t, 32>& Key() const { return key_; }
  std::size_t Skipped() const { return reader_.Skipped(); }
  bool Closed() const { return eof_; }

 private:
  // Runs at most one handler between checks and stops once the predicate holds. Without restart, a
  // context that ran out of work would return at once; the 20 ms slices let the deadline be
  // checked regularly.
  template <typename Pred>
  bool RunUntil(Pred done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  bool StartTls() {
    if (!tls_) return true;
    // The stream only refers to sock_, which is declared before it and so outlives it. WriteRaw
    // and Read pick TLS by this pointer being set.
    tlsStream_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, *sslCtx_);
    bool ok = false, done = false;
    tlsStream_->async_handshake(asio::ssl::stream_base::server, [&](const asio::error_code& ec) {
      ok = !ec;
      done = true;
    });
    return RunUntil([&] { return done; }, 5s) && ok;
  }

  bool tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket sock_;
  std::unique_ptr<asio::ssl::context> sslCtx_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tlsStream_;
  FrameReader reader_;
  std::shared_ptr<const Cipher> cipher_;
  Bytes sentHandshake_;
  std::array<std::uint8_t, 32> key_{};
  bool eof_ = false;
};

}  // namespace relvane::tools::devsim::testing
