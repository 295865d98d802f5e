#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "proto/packet/packet.h"
#include "proto/socket/connection/conn.h"
#include "proto/socket/queue/queue.h"
#include "proto/socket/tcp/tcp.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"
#include "util/thread/call.h"

// The request/response exchanges every device command uses. A command
// handler builds a request, calls Handle (one reply) or HandleData (a
// sequence of reply fragments) with a time-out in milliseconds from the
// configuration, and decodes the reply. These calls block the caller until
// the reply, the device's error, the time-out or the end of the call the
// thread works for (util/thread/call.h): never call them on an I/O thread.
// The receive loop of the link delivers the replies.
namespace relvane::proto::command::exchange {

using packet::SimplePacket;
using socket::connection::ConnPtr;

// The replies of a multi-packet exchange: every packet's header in arrival
// order (their payloads are not kept) and the first PayloadSize bytes of each
// joined.
struct DataReply {
  std::vector<SimplePacket> Packets;
  util::conv::Bytes Data;
};

class CmdPacketHandler;

// An exchange that ended because its call did (the caller's deadline or
// cancel), not because of the device: it goes back as it is, and is not
// logged as the device's error.
bool IsCallEnd(const util::err::Error& e);

// A request that has been queued but not yet waited for. The fan-out queues
// the requests of all devices first and then waits for each; a reply's
// time-out counts from the end of its own send, however late Wait is called.
class PendingReply {
 public:
  PendingReply() = default;
  PendingReply(PendingReply&& o) noexcept;
  PendingReply& operator=(PendingReply&& o) noexcept;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // A reply that is never waited for is given up: its waiter is removed.
  ~PendingReply();

  // Call one of these once. Handle's result: the reply, or the exchange's error.
  util::err::Result<SimplePacket> Wait();
  // HandleData's result.
  util::err::Result<DataReply> WaitData();

  // Reports the first answer of this exchange (its reply, or a failed send)
  // to c, once, so a fan-out can sleep once for all its devices; gives the
  // earliest time at which the exchange's wait can end by time-out.
  std::chrono::steady_clock::time_point ReportTo(const socket::queue::CompletionPtr& c);
  // When a wait for the reply ends by time-out: known once the request is
  // written (nothing while its send goes on).
  std::optional<std::chrono::steady_clock::time_point> Expiry() const;

  // Whether the request went out: its first byte was written (it is then
  // written whole, even when the call ends meanwhile). False when nothing
  // went out: the call had ended before Begin (Wait then gives the call's
  // end, see IsCallEnd), the link refused it, or it was dropped from the
  // link's queue because the call ended while it waited there. A caller that
  // must undo what the device may have done asks this, not the call. Asked
  // once the exchange has ended (after Wait): a request still waiting in
  // the link's queue then is withdrawn, nobody waiting for it, so the
  // answer is final; no wait is involved.
  bool WentOut();

 private:
  friend class DefaultAsyncCmdHandler;
  // Waits until the request is written: the deadline of its reply, or the
  // failed send (logged).
  util::err::Result<std::chrono::steady_clock::time_point> Sent();

  ConnPtr conn_;
  CmdPacketHandler* packets_ = nullptr;
  socket::queue::ReplyHandoffPtr handoff_;
  // The request's turn in the link's write queue, shared with the writer.
  util::thread::CallTurnPtr turn_;
  std::optional<util::err::Error> sendError_;
  // Not sent: the call it works for had ended (see Begin).
  std::optional<util::err::Error> ended_;
  std::uint32_t deviceID_ = 0;
  std::int64_t timeout_ = 0;
  std::chrono::steady_clock::time_point begun_{};
};

// The send and receive steps of the exchanges.
class CmdPacketHandler {
 public:
  virtual ~CmdPacketHandler() = default;
  // Waits for one reply on the hand-off; the time-out starts now.
  virtual util::err::Result<SimplePacket> ReceiveAsyncPacket(const ConnPtr& conn, const socket::queue::ReplyHandoffPtr& h,
                                                             std::int64_t timeoutMs) = 0;
  // Collects fragments until one arrives without the more-fragments flag; the
  // time-out restarts at every fragment.
  virtual util::err::Result<DataReply> ReceiveAsyncPacketMulti(const ConnPtr& conn, const socket::queue::ReplyHandoffPtr& h,
                                                               std::int64_t timeoutMs) = 0;
  // Reads one packet from the socket itself (before the receive loop runs);
  // timeout 0: no deadline.
  virtual util::err::Result<SimplePacket> ReceiveSyncPacket(const ConnPtr& conn, std::int64_t timeoutMs) = 0;
  // The same without waiting: done runs on the link's strand.
  virtual void QueueReceiveSyncPacket(const ConnPtr& conn, std::int64_t timeoutMs,
                                      std::function<void(util::err::Result<SimplePacket>)> done) = 0;
  virtual util::err::Result<socket::queue::ReplyHandoffPtr> SendAsyncPacket(const ConnPtr& conn, const SimplePacket& p) = 0;
  // SendAsyncPacket without waiting for the write; its end reaches the
  // hand-off (WaitSent). With a turn, the request works for that call: it
  // leaves the link's queue unwritten when the turn is withdrawn (the call's
  // end), and is dropped unwritten when the call has ended by its turn to be
  // written (socket::tcp::TCPHandler::QueueAsyncPacket).
  virtual util::err::Result<socket::queue::ReplyHandoffPtr> QueueAsyncPacket(const ConnPtr& conn, const SimplePacket& p,
                                                                             util::thread::CallTurnPtr turn) = 0;
  // A response to a device's request, under the number the packet carries.
  virtual util::err::Status SendRespPacket(const ConnPtr& conn, const SimplePacket& p) = 0;
  // A packet under a fresh number; no waiter.
  virtual util::err::Status SendSyncPacket(const ConnPtr& conn, const SimplePacket& p) = 0;
  // The same without waiting for the write: done gets its end, on the link's
  // strand; a failure to queue is returned at once and done is not called.
  virtual util::err::Status QueueSyncPacket(const ConnPtr& conn, const SimplePacket& p,
                                            std::function<void(util::err::Status)> done) = 0;

  // The same waits with a deadline fixed by the caller.
  virtual util::err::Result<SimplePacket> ReceiveAsyncPacketUntil(const ConnPtr& conn,
                                                                  const socket::queue::ReplyHandoffPtr& h,
                                                                  std::chrono::steady_clock::time_point deadline,
                                                                  std::int64_t timeoutMs) = 0;
  virtual util::err::Result<DataReply> ReceiveAsyncPacketMultiUntil(const ConnPtr& conn,
                                                                    const socket::queue::ReplyHandoffPtr& h,
                                                                    std::chrono::steady_clock::time_point deadline,
                                                                    std::int64_t timeoutMs) = 0;
};

class DefaultCmdPacketHandler final : public CmdPacketHandler {
 public:
  explicit DefaultCmdPacketHandler(socket::tcp::TCPHandler& tcp) : tcpHandler_(tcp) {}

  util::err::Result<SimplePacket> ReceiveAsyncPacket(const ConnPtr& conn, const socket::queue::ReplyHandoffPtr& h,
                                                     std::int64_t timeoutMs) override;
  util::err::Result<DataReply> ReceiveAsyncPacketMulti(const ConnPtr& conn, const socket::queue::ReplyHandoffPtr& h,
                                                       std::int64_t timeoutMs) override;
  util::err::Result<SimplePacket> ReceiveSyncPacket(const ConnPtr& conn, std::int64_t timeoutMs) override;
  void QueueReceiveSyncPacket(const ConnPtr& conn, std::int64_t timeoutMs,
                              std::function<void(util::err::Result<SimplePacket>)> done) override;
  util::err::Status QueueSyncPacket(const ConnPtr& conn, const SimplePacket& p,
                                    std::function<void(util::err::Status)> done) override;
  util::err::Result<socket::queue::ReplyHandoffPtr> SendAsyncPacket(const ConnPtr& conn, const SimplePacket& p) override;
  util::err::Result<socket::queue::ReplyHandoffPtr> QueueAsyncPacket(const ConnPtr& conn, const SimplePacket& p,
                                                                     util::thread::CallTurnPtr turn) override;
  util::err::Status SendRespPacket(const ConnPtr& conn, const SimplePacket& p) override;
  util::err::Status SendSyncPacket(const ConnPtr& conn, const SimplePacket& p) override;
  util::err::Result<SimplePacket> ReceiveAsyncPacketUntil(const ConnPtr& conn, const socket::queue::ReplyHandoffPtr& h,
                                                          std::chrono::steady_clock::time_point deadline,
                                                          std::int64_t timeoutMs) override;
  util::err::Result<DataReply> ReceiveAsyncPacketMultiUntil(const ConnPtr& conn, const socket::queue::ReplyHandoffPtr& h,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            std::int64_t timeoutMs) override;

  socket::tcp::TCPHandler& TCP() { return tcpHandler_; }

 private:
  socket::tcp::TCPHandler& tcpHandler_;
};

// Request with replies handed over by the receive loop.
class AsyncCmdHandler {
 public:
  virtual ~AsyncCmdHandler() = default;
  // Sends the request and waits for its one reply. Errors:
  //   "Cannot send the sync packet: <send error>",
  //   "Cannot receive the async packet: Timeout for receiving an async packet",
  //   "Packet error: <Code>: Async packet error: Packet error: <name> <header>".
  virtual util::err::Result<SimplePacket> Handle(const ConnPtr& conn, const SimplePacket& request,
                                                 std::int64_t timeoutMs) = 0;
  // Sends the request and collects reply fragments. Errors:
  //   "Cannot send the sync packet: <send error>",
  //   "Cannot receive multiple async packets: Timeout for receiving async packets",
  //   "Cannot receive multiple async packets: Async packet error: <n> packets: Packet error: ...".
  virtual util::err::Result<DataReply> HandleData(const ConnPtr& conn, const SimplePacket& request,
                                                  std::int64_t timeoutMs) = 0;
  // Queues the request without waiting; Wait or WaitData on the result gives
  // what Handle or HandleData would have. The exchange works for the call of
  // the calling thread (see util/thread/call.h): nothing is queued once that
  // call has ended, a request that still waits in the link's queue when it
  // ends is taken out of it then (its first byte not written; one begun is
  // written whole, holding the call's share of the request budget until it
  // is), and every wait for the send or the reply ends when it ends, with
  // the call's end as the result (CANCELLED or DEADLINE_EXCEEDED naming the
  // device). A reply that comes later is dropped as one nobody waits for. A
  // call with no deadline waits for the device's time-out.
  virtual PendingReply Begin(const ConnPtr& conn, const SimplePacket& request, std::int64_t timeoutMs) = 0;

  // The one way a command runs a single exchange whose reply carries nothing
  // it reads: Handle, then ReplyOk. Handle's errors come back unchanged, so a
  // caller adds its own context (and logs) only where its texts say so.
  util::err::Status Run(const ConnPtr& conn, const SimplePacket& request, std::int64_t timeoutMs);
};

// The result of an exchange whose reply only has to arrive without an error:
// success, or the exchange's error as it stands. A fan-out maps each device's
// reply with it by default.
util::err::Status ReplyOk(const util::err::Result<SimplePacket>& reply);

class DefaultAsyncCmdHandler final : public AsyncCmdHandler {
 public:
  explicit DefaultAsyncCmdHandler(CmdPacketHandler& packets) : packetHandler_(packets) {}
  util::err::Result<SimplePacket> Handle(const ConnPtr& conn, const SimplePacket& request,
                                         std::int64_t timeoutMs) override;
  util::err::Result<DataReply> HandleData(const ConnPtr& conn, const SimplePacket& request,
                                          std::int64_t timeoutMs) override;
  PendingReply Begin(const ConnPtr& conn, const SimplePacket& request, std::int64_t timeoutMs) override;

 private:
  CmdPacketHandler& packetHandler_;
};

// Request with the reply read from the socket directly: the handshake, before
// the receive loop runs. Packets with another command code are skipped
// ("Ignore stray packet: %v") and the wait goes on. The time-out is one
// deadline for the whole exchange, counted from the start: packets that a
// peer sends meanwhile never extend it (timeout 0: no deadline).
class SyncCmdHandler {
 public:
  using OnReply = std::function<void(util::err::Result<SimplePacket>)>;
  virtual ~SyncCmdHandler() = default;
  // Blocks until the reply: never on an I/O thread.
  virtual util::err::Result<SimplePacket> Handle(const ConnPtr& conn, const SimplePacket& request,
                                                 std::int64_t timeoutMs) = 0;
  // The same exchange holding no thread while the peer is waited for: done
  // gets what Handle would return, once, on the link's strand (or at once on
  // the caller's thread when the request cannot even be queued).
  virtual void Start(const ConnPtr& conn, const SimplePacket& request, std::int64_t timeoutMs, OnReply done) = 0;
};

class DefaultSyncCmdHandler final : public SyncCmdHandler {
 public:
  explicit DefaultSyncCmdHandler(CmdPacketHandler& packets) : packetHandler_(packets) {}
  util::err::Result<SimplePacket> Handle(const ConnPtr& conn, const SimplePacket& request,
                                         std::int64_t timeoutMs) override;
  void Start(const ConnPtr& conn, const SimplePacket& request, std::int64_t timeoutMs, OnReply done) override;

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Reads until a packet of the command, or the deadline.
  void ReadReply(const ConnPtr& conn, std::uint16_t command, Deadline deadline, std::shared_ptr<OnReply> done);

  CmdPacketHandler& packetHandler_;
};

// The process-wide instances, wired together.
CmdPacketHandler& GetCmdPacketHandler();
AsyncCmdHandler& GetAsyncCmdHandler();
SyncCmdHandler& GetSyncCmdHandler();

}  // namespace relvane::proto::command::exchange
