#pragma once

#include <condition_variable>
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
#include "proto/device/task_pool.h"
#include "util/err/error.h"

namespace relvane::proto::server {

using device::Conn;

// Handles one accepted connection: admission. Its result only says why a
// connection was dropped; the accept loops do not look at it.
using AcceptHandler = std::function<util::err::Status(Conn conn, device::ConnectionHandler& connHandler,
                                                      device::ConnHandler& connCmdHandler,
                                                      device::AsyncPacketHandler& asyncHandler,
                                                      device::DeviceManager& devMgr)>;

// The device server: a plain and a TLS listener on every local interface,
// each with an accept loop on the I/O threads that hands every connection to
// the accept handler on a worker pool (admission blocks on the handshake).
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

 private:
  struct Listener;

  util::err::Result<std::shared_ptr<Listener>> Listen(int port, bool tls);
  void AcceptNext(const std::shared_ptr<Listener>& l);
  void LoopEnded();
  void CloseListener(const std::shared_ptr<Listener>& l);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::shared_ptr<Listener> tcpListener_;
  std::shared_ptr<Listener> sslListener_;
  AcceptHandler handler_;
  std::shared_ptr<asio::ssl::context> tlsCtx_;
  device::TaskPool admissions_;
};

// The process-wide device server.
DefaultDeviceServer& GetDeviceServer();

}  // namespace relvane::proto::server
