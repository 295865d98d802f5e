#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "proto/device/link.h"
#include "proto/device/manager.h"
#include "util/err/error.h"

namespace relvane::proto::listener {

using device::Conn;

// Handles one accepted connection: starts its admission and returns at once;
// done runs when the admission has ended (with why the connection was
// dropped, which the accept loops do not look at).
using AcceptHandler = std::function<void(Conn conn, device::ConnectionHandler& connHandler,
                                         device::ConnHandler& connCmdHandler, device::AsyncPacketHandler& asyncHandler,
                                         device::DeviceManager& devMgr, std::function<void(util::err::Status)> done)>;

// The most connections that may be in admission at once (accepted, their
// handshake not yet over). A connection in handshake holds no thread, only
// its socket and a few KiB, and leaves at the handshake deadline at the
// latest; the limit keeps a flood of peers that never answer from taking
// every descriptor the gateway has for its devices. A connection accepted
// beyond it is closed at once.
inline constexpr std::size_t kDefaultMaxHandshakes = 4096;

// The device server: a plain and a TLS listener on every local interface,
// each with an accept loop on the I/O threads that hands every connection to
// the accept handler.
class DefaultDeviceServer {
 public:
  DefaultDeviceServer();
  ~DefaultDeviceServer();
  DefaultDeviceServer(const DefaultDeviceServer&) = delete;
  DefaultDeviceServer& operator=(const DefaultDeviceServer&) = delete;

  // Opens both listeners (port 0 picks a free port), starts their accept
  // loops and the device manager's connection-event task.
  util::err::Status Start(int port, int sslPort, AcceptHandler acceptHandler);
  // Closes the open listeners and waits for their loops to end. Blocks: not
  // for an I/O thread.
  void Stop();

  // The ports actually bound; 0 when the listener is not open.
  std::uint16_t TCPPort() const;
  std::uint16_t SSLPort() const;

  // The limit of connections in admission (kDefaultMaxHandshakes unless
  // set), and how many there are now.
  void SetMaxHandshakes(std::size_t limit);
  std::size_t Handshaking() const;

 private:
  struct Listener;

  util::err::Result<std::shared_ptr<Listener>> Listen(int port, bool tls);
  void AcceptNext(const std::shared_ptr<Listener>& l);
  void Admit(const std::shared_ptr<Listener>& l, Conn conn);
  void LoopEnded();
  void CloseListener(const std::shared_ptr<Listener>& l);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::shared_ptr<Listener> tcpListener_;
  std::shared_ptr<Listener> sslListener_;
  AcceptHandler handler_;
  std::shared_ptr<asio::ssl::context> tlsCtx_;
  // Connections in admission; shared with the admissions' completions.
  std::shared_ptr<std::atomic<std::size_t>> handshaking_;
  std::atomic<std::size_t> maxHandshakes_{kDefaultMaxHandshakes};
};

// The process-wide device server.
DefaultDeviceServer& GetDeviceServer();

}  // namespace relvane::proto::listener
