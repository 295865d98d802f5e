#pragma once

// A scripted device for link tests: the device's end of a loopback socket,
// driven by the test with plain blocking calls, and helpers that make the
// gateway's end of such a link.

#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "proto/crypto/tls_context/tls_context.h"
#include "proto/handler/receive/receive.h"
#include "proto/packet/handshake.h"
#include "proto/packet/packet.h"
#include "proto/settings/settings.h"
#include "proto/socket/connection/connection.h"
#include "proto/socket/io/io.h"
#include "util/cert/dialogue.h"
#include "util/cert/storage.h"
#include "util/crypto/crypto.h"

namespace relvane::test {

using proto::packet::PacketHeader;
using proto::packet::SimplePacket;
using proto::socket::connection::Conn;
using proto::socket::connection::ConnPtr;
using util::conv::Bytes;

class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { Stop(); }

  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  std::unique_ptr<asio::ssl::context> sslCtx;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls;
  // The session cipher of a plain link (the key the gateway drew).
  std::shared_ptr<util::crypto::VelorinCrypto> cipher;

  // Reads exactly n bytes; false on time-out (0: none), error or end.
  bool ReadExact(std::uint8_t* p, std::size_t n, std::chrono::milliseconds timeout) {
    std::error_code ec;
    bool done = false;
    auto h = [&](const std::error_code& e, std::size_t) {
      ec = e;
      done = true;
    };
    if (tls) {
      asio::async_read(*tls, asio::buffer(p, n), h);
    } else {
      asio::async_read(sock, asio::buffer(p, n), h);
    }
    io.restart();
    if (timeout.count() > 0) {
      io.run_for(timeout);
    } else {
      io.run();
    }
    if (!done) {
      std::error_code ignored;
      sock.cancel(ignored);
      io.restart();
      io.run();
      return false;
    }
    return !ec;
  }

  // The next packet from the gateway, decrypted with the session cipher when
  // its flag says so; none on time-out or end.
  std::optional<SimplePacket> ReadPacket(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    std::uint8_t h[36];
    if (!ReadExact(h, 36, timeout)) return std::nullopt;
    SimplePacket p;
    p.Header = PacketHeader::Get(h);
    if (p.Header.IsEncrypted() && cipher) (void)p.Header.DecryptTail(*cipher);
    std::size_t n = p.Header.AlignedPaylodaSize();
    if (n > 0) {
      Bytes b(n);
      if (!ReadExact(b.data(), n, timeout)) return std::nullopt;
      p.DummyPayload = proto::packet::Payload(std::move(b));
      if (p.Header.IsEncrypted() && cipher) p.DecryptPayload(*cipher);
    }
    return p;
  }

  // The next whole request: fragments joined (the returned packet keeps the
  // first header, with the joined payload and its size).
  std::optional<SimplePacket> ReadRequest(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    auto p = ReadPacket(timeout);
    if (!p || !p->Header.HasMorePacket()) return p;
    auto d = p->Data();
    Bytes all(d.begin(), d.end());
    for (;;) {
      auto f = ReadPacket(timeout);
      if (!f) return std::nullopt;
      auto fd = f->Data();
      all.insert(all.end(), fd.begin(), fd.end());
      if (!f->Header.HasMorePacket()) break;
    }
    p->Header.PayloadSize = static_cast<std::uint32_t>(all.size());
    p->Header.Flag &= static_cast<std::uint8_t>(~proto::packet::kFlagMorePacket);
    p->DummyPayload = proto::packet::Payload(std::move(all));
    return p;
  }

  // Raw wire bytes of the next packet (header and payload as sent).
  std::optional<Bytes> ReadRaw(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    Bytes h(36);
    if (!ReadExact(h.data(), 36, timeout)) return std::nullopt;
    PacketHeader hdr = PacketHeader::Get(h.data());
    std::uint32_t size = hdr.PayloadSize;
    if (hdr.IsEncrypted() && cipher) {
      PacketHeader d = hdr;
      (void)d.DecryptTail(*cipher);
      size = d.PayloadSize;
      if (size % 16) size += 16 - size % 16;
    } else if (hdr.IsEncrypted() && size % 16) {
      size += 16 - size % 16;
    }
    Bytes b(size);
    if (size > 0 && !ReadExact(b.data(), size, timeout)) return std::nullopt;
    h.insert(h.end(), b.begin(), b.end());
    return h;
  }

  bool Write(util::conv::ByteSpan bytes) {
    std::error_code ec;
    if (tls) {
      asio::write(*tls, asio::buffer(bytes.data(), bytes.size()), ec);
    } else {
      asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
    }
    return !ec;
  }

  // The wire form of a packet, encrypted with the session cipher if asked.
  Bytes Wire(const SimplePacket& p, bool encrypt) const {
    Bytes out;
    (void)p.AppendWire(out, encrypt ? cipher.get() : nullptr);
    return out;
  }

  // A reply to req with the given code and payload.
  static SimplePacket Reply(const PacketHeader& req, std::uint16_t code, Bytes payload = {}, bool more = false) {
    SimplePacket p = SimplePacket::New(req.DeviceID, code, req.Command, 0, 0, proto::packet::Payload(std::move(payload)));
    p.Header.Flag = proto::packet::kFlagResponse | (more ? proto::packet::kFlagMorePacket : 0);
    p.Header.SequenceNO = req.SequenceNO;
    return p;
  }

  bool Send(const SimplePacket& p, bool encrypt) { return Write(Wire(p, encrypt)); }

  // Answers every request on a thread of its own with what respond returns
  // (raw byte chunks, written in order), until Stop.
  using Responder = std::function<std::vector<Bytes>(Peer&, const SimplePacket&)>;
  void Serve(Responder respond) {
    server_ = std::thread([this, respond = std::move(respond)] {
      while (auto p = ReadRequest(std::chrono::milliseconds(0))) {
        for (const auto& chunk : respond(*this, *p)) {
          if (chunk.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // an empty chunk is a pause
            continue;
          }
          if (!Write(chunk)) return;
        }
      }
    });
  }

  // Ends the device's side: the serving thread sees the end of its reads.
  void Stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(sock.native_handle(), SHUT_RDWR);
    if (server_.joinable()) server_.join();
  }

 private:
  std::thread server_;
  std::atomic<bool> stopped_{false};
};

// A gateway-side link and the device at its other end.
struct Link {
  ConnPtr conn;
  std::unique_ptr<Peer> peer;
};

// Accepts one loopback connection on the gateway's io_context and connects
// the peer to it. `socketBuffers` (0: the system's): the size asked of the
// kernel for the peer's receive buffer and the gateway's send buffer, so that
// a peer that does not read holds up the gateway's writes after that much.
inline Link Connect(bool tls = false, std::shared_ptr<asio::ssl::context> serverCtx = nullptr,
                    int socketBuffers = 0) {
  Link l;
  l.peer = std::make_unique<Peer>();
  asio::ip::tcp::acceptor acc(proto::socket::io::GetIoContext(),
                              asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (socketBuffers > 0) {
    // Before the connect, so the window the peer offers stays that small.
    l.peer->sock.open(asio::ip::tcp::v4());
    l.peer->sock.set_option(asio::socket_base::receive_buffer_size(socketBuffers));
  }
  l.peer->sock.connect(acc.local_endpoint());
  asio::ip::tcp::socket s(proto::socket::io::GetIoContext());
  acc.accept(s);
  if (socketBuffers > 0) s.set_option(asio::socket_base::send_buffer_size(socketBuffers));
  l.conn = tls ? Conn::NewTLS(std::move(s), std::move(serverCtx)) : Conn::NewTCP(std::move(s));
  return l;
}

// A registered plain link, bound to deviceID, with the device's handshake
// record stored (so sends are encrypted and divided to maxPacketSize), and
// its receive loop running when asked; socket buffers as Connect takes them.
inline Link PlainLink(std::uint32_t deviceID, std::uint32_t maxPacketSize = 0, bool loop = true,
                      int socketBuffers = 0) {
  auto& table = proto::socket::connection::GetConnectionHandler();
  Link l = Connect(false, nullptr, socketBuffers);
  auto key = table.AddNotSecured(l.conn);
  l.peer->cipher = *util::crypto::NewVelorinCrypto(*key);
  (void)table.SetDeviceInfo(l.conn, {deviceID, {}});
  proto::packet::VL2Handshake hs{};
  hs.MaxPacketSize = maxPacketSize;
  (void)table.SetHandshake(l.conn, hs);
  if (loop) proto::handler::receive::GetAsyncPacketHandler().Start(l.conn, deviceID);
  return l;
}

// A certificate directory made once per process (CA and a server
// certificate for localhost), set as the device-side certificate settings;
// returns the gateway's TLS server context.
inline std::shared_ptr<asio::ssl::context> TestTLSConfig() {
  static std::once_flag once;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/relvane-link-certs-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) return;
    auto cfg = util::cert::CertConfig::Defaults();
    cfg.Dir = dir;
    if (!util::cert::CreateLocalCertificates(cfg)) return;
    auto& dev = proto::settings::GetCertConfig();
    dev.Dir = dir;
    dev.CACert = cfg.CACert;
    dev.ServerCert = cfg.ServerCert;
    dev.ServerKey = cfg.ServerKey;
  });
  return proto::crypto::tls_context::GetTLSConfig();
}

// A registered TLS link (the gateway the TLS server, the peer the client),
// bound to deviceID, its handshake record stored, its loop running if asked.
inline Link TLSLink(std::uint32_t deviceID, std::uint32_t maxPacketSize = 0, bool loop = true,
                    int socketBuffers = 0) {
  auto& table = proto::socket::connection::GetConnectionHandler();
  Link l = Connect(true, TestTLSConfig(), socketBuffers);
  l.peer->sslCtx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  l.peer->sslCtx->set_verify_mode(asio::ssl::verify_none);
  l.peer->tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(l.peer->sock, *l.peer->sslCtx);
  std::error_code ec;
  std::thread client([&] { l.peer->tls->handshake(asio::ssl::stream_base::client, ec); });
  auto st = l.conn->TLSHandshake(std::chrono::milliseconds(5000));
  client.join();
  if (!st || ec) return l;
  (void)table.Add(l.conn);
  (void)table.SetDeviceInfo(l.conn, {deviceID, {}});
  proto::packet::VL2Handshake hs{};
  hs.MaxPacketSize = maxPacketSize;
  (void)table.SetHandshake(l.conn, hs);
  if (loop) proto::handler::receive::GetAsyncPacketHandler().Start(l.conn, deviceID);
  return l;
}

// Whether the gateway's writer has begun the request it is on: its bytes
// have reached the device's socket (plain), or the link holds the records it
// made of them (TLS: bytes on the device's socket may be the handshake's
// last). For a device that does not read, so the request stays begun.
inline bool WriteBegun(const Link& link) {
  if (link.conn->IsTLS()) return link.conn->HeldRequestBytes() > 0;
  int n = 0;
  return ::ioctl(link.peer->sock.native_handle(), FIONREAD, &n) == 0 && n > 0;
}

// Waits until a link that has been closed is gone: every handler of its I/O
// has run, so nothing of it reads the process-wide settings a test is about
// to put back. Letting go of the last weak reference (an atomic
// read-modify-write on the count the link's last owner let go of too)
// orders what the link's threads did before the test's next step. Bounded:
// a link something still holds is left after `within`.
inline void AwaitGone(std::weak_ptr<Conn> conn, std::chrono::milliseconds within = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!conn.expired() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  conn.reset();
}

// Closes a link (out of the connection table, the device's end shut) and
// waits until it is gone (AwaitGone).
inline void CloseLink(Link& link) {
  std::weak_ptr<Conn> conn = link.conn;
  if (link.conn) proto::socket::connection::GetConnectionHandler().Delete(link.conn);
  if (link.peer) link.peer->Stop();
  link.conn.reset();
  AwaitGone(std::move(conn));
}

// Waits until pred holds or the time is up.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds within = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace relvane::test
