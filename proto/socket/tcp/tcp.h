#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "proto/socket/queue/queue.h"
#include "proto/packet/packet.h"
#include "proto/socket/connection/conn.h"
#include "proto/socket/connection/connection.h"
#include "util/err/error.h"

// Moving packets between the gateway and one device link.
namespace relvane::proto::socket::tcp {

using connection::ConnPtr;

// The send operations hand the packet to the link's write queue; the
// blocking ones wait until its last fragment has been written (each write has
// a deadline) and must not be called on an I/O thread. The Queue forms never
// wait and report the end of the write through their callback or hand-off.
class TCPHandler {
 public:
  virtual ~TCPHandler() = default;

  // Reads the next packet from the link itself (only before its receive loop
  // runs). timeout 0: no deadline. Blocking. The link must be registered in
  // the connection table: "Cannot get cryptor" otherwise.
  virtual util::err::Result<packet::SimplePacket> ReceivePacket(const ConnPtr& conn,
                                                                 std::chrono::milliseconds timeout) = 0;
  // The same without waiting: done gets the packet or the error, on the
  // link's strand.
  virtual void QueueReceivePacket(const ConnPtr& conn, std::chrono::milliseconds timeout,
                                  std::function<void(util::err::Result<packet::SimplePacket>)> done) = 0;
  // Sends a request that expects a reply: numbers it, registers its waiter in
  // the command queue before any byte goes out, writes it. Blocking.
  virtual util::err::Result<socket::queue::ReplyHandoffPtr> SendAsyncPacket(const ConnPtr& conn,
                                                                              const packet::SimplePacket& packet) = 0;
  // Sends a response under the number the caller set. Blocking.
  virtual util::err::Status SendRespPacket(const ConnPtr& conn, const packet::SimplePacket& packet) = 0;
  // Sends under the next number, no reply awaited; returns the number. Blocking.
  virtual util::err::Result<std::uint16_t> SendSyncPacket(const ConnPtr& conn,
                                                          const packet::SimplePacket& packet) = 0;

  // Non-blocking forms. A failure to queue is returned at once (already
  // wrapped as the blocking form would); a write failure reaches the hand-off
  // (WaitSent) or the callback, which runs on the link's strand.
  // A request with a turn works for that call (Conn::Send): dropped unwritten
  // once the call has ended, its hand-off's send fails with the call's end,
  // and nothing is logged (nothing failed).
  virtual util::err::Result<socket::queue::ReplyHandoffPtr> QueueAsyncPacket(const ConnPtr& conn,
                                                                               const packet::SimplePacket& packet,
                                                                               util::thread::CallTurnPtr turn) = 0;
  virtual util::err::Status QueueSyncPacket(const ConnPtr& conn, const packet::SimplePacket& packet,
                                            std::function<void(util::err::Status)> done) = 0;
  virtual util::err::Status QueueRespPacket(const ConnPtr& conn, const packet::SimplePacket& packet,
                                            std::function<void(util::err::Status)> done) = 0;
};

class DefaultTCPHandler final : public TCPHandler {
 public:
  explicit DefaultTCPHandler(connection::ConnectionHandler& conns) : connHandler_(conns) {}
  util::err::Result<packet::SimplePacket> ReceivePacket(const ConnPtr& conn,
                                                         std::chrono::milliseconds timeout) override;
  void QueueReceivePacket(const ConnPtr& conn, std::chrono::milliseconds timeout,
                          std::function<void(util::err::Result<packet::SimplePacket>)> done) override;
  util::err::Result<socket::queue::ReplyHandoffPtr> SendAsyncPacket(const ConnPtr& conn,
                                                                      const packet::SimplePacket& packet) override;
  util::err::Status SendRespPacket(const ConnPtr& conn, const packet::SimplePacket& packet) override;
  util::err::Result<std::uint16_t> SendSyncPacket(const ConnPtr& conn, const packet::SimplePacket& packet) override;
  util::err::Result<socket::queue::ReplyHandoffPtr> QueueAsyncPacket(const ConnPtr& conn,
                                                                       const packet::SimplePacket& packet,
                                                                       util::thread::CallTurnPtr turn) override;
  util::err::Status QueueSyncPacket(const ConnPtr& conn, const packet::SimplePacket& packet,
                                    std::function<void(util::err::Status)> done) override;
  util::err::Status QueueRespPacket(const ConnPtr& conn, const packet::SimplePacket& packet,
                                    std::function<void(util::err::Status)> done) override;

 private:
  connection::ConnectionHandler& connHandler_;
};

// The process-wide socket handler.
TCPHandler& GetTCPHandler();

}  // namespace relvane::proto::socket::tcp
