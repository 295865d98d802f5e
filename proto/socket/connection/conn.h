#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "proto/packet/handshake.h"
#include "proto/packet/packet.h"
#include "proto/packet/wire.h"
#include "proto/socket/connection/reader.h"
#include "proto/socket/tls/server_stream.h"
#include "util/conv/bytes.h"
#include "util/crypto/crypto.h"
#include "util/err/error.h"
#include "util/log/log.h"
#include "util/thread/call.h"

namespace relvane::proto::socket::connection {

class Conn;
// The handle of one device link. Every command handler receives it; the
// connection table and the command queue compare links by identity.
using ConnPtr = std::shared_ptr<Conn>;

// One device link: a plain TCP socket or a TLS stream on which the gateway is
// the TLS server (also on sockets it dialled), with its strand, its carry-over
// read buffer and its write queue, and the state the connection table keeps
// for it (binding, handshake record, sequence counter, packet cipher).
//
// All socket work runs on the link's strand on the I/O threads. Sends may be
// queued from any thread and never wait for the socket: a packet and all its
// fragments form one unit of the write queue, so fragments of two packets
// never interleave, and units are numbered in queue order. Responses waiting
// in the queue are bounded (LinkLimits::MaxQueuedResponseBytes): a device
// that sends requests and does not read gets its link closed.
//
// Two locks: the state lock guards the table state and is only ever held for
// a few field reads or writes (the connection table takes it under its own
// lock); the send lock guards numbering and the write queue and is never
// taken under the table's lock. Order: send lock, then state lock.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class Kind : std::uint8_t { TCP, TLS };
  using Strand = asio::strand<asio::io_context::executor_type>;

  // Wraps a connected socket that lives on io::GetIoContext().
  static ConnPtr NewTCP(asio::ip::tcp::socket socket);
  // Wraps a connected socket for TLS with the gateway as the TLS server. The
  // TLS handshake runs on the first read or write (bounded by the handshake
  // time-out), or earlier through TLSHandshake.
  static ConnPtr NewTLS(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Kind GetKind() const { return kind_; }
  bool IsTLS() const { return kind_ == Kind::TLS; }
  // A log entry carrying the connection's field ("TCP" or "TLS" with its
  // identity).
  util::log::Entry Log() const;
  // Peer and local address as "ip:port"; empty when unknown.
  const std::string& RemoteAddress() const { return remote_; }
  const std::string& LocalAddress() const { return local_; }

  // Runs the TLS server handshake now and waits for it, at most `timeout`.
  // Succeeds at once on a plain link or when done before. Blocks: never call
  // it on an I/O thread.
  util::err::Status TLSHandshake(std::chrono::milliseconds timeout);
  // The same without waiting: done runs once on the link's strand.
  void StartTLSHandshake(std::chrono::milliseconds timeout, std::function<void(util::err::Status)> done);

  // Closes the socket (once; later calls do nothing). Pending reads and
  // writes fail. Never waits.
  void Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // ---- Link internals: used by the connection table, the socket handler and
  // the receive loop. Command handlers use the façades instead.

  const Strand& GetStrand() const { return strand_; }

  // How a send numbers its packet and what it logs.
  enum class SendKind : std::uint8_t {
    Sync,   // takes the next sequence number, no reply awaited
    Async,  // takes the next sequence number, a reply is awaited
    Resp,   // keeps the number the caller set (a response to a device's request)
  };
  // Called under the send lock once the unit has its number, before any of
  // its bytes can be written (the command queue registers the waiter there).
  using OnNumbered = std::function<void(std::uint16_t seq)>;
  // Called on the strand when the unit has been written, or has failed.
  using OnSent = std::function<void(util::err::Status, std::uint16_t seq)>;

  // Queues the packet as one unit, divided to the device's maximum packet
  // size and encrypted when a handshake record is stored and the link has a
  // cipher, and numbered. The unit keeps the packet (its payload shared,
  // never copied): the writer makes each fragment's wire bytes as it comes
  // to them, so a request sent to many links is held once, and a link keeps
  // of its own only the piece it is writing. Fails at once (nothing queued,
  // the counter unchanged) when the link is not in the connection table or
  // the packet cannot be divided, and when a response would take the queued
  // responses past their bound, which also closes the link. Never waits; the
  // counter advances for every queued unit, response sends included.
  //
  // A request sent for a call carries its turn: withdrawn (its call's
  // waiter saw the end, or its caller left) while it still waits in the
  // queue, it is taken out at once, its packet let go; one the writer comes
  // to after its call has ended is dropped there. Either way it is never
  // written, and onSent gets a failure with the call's end (the turn tells
  // it apart from a failed write). Once its first byte is written it is
  // written whole. Its number stays given out: the requests around it keep
  // their places and numbers, and no reply comes under it. Without a turn
  // (the gateway's own sends, responses) a unit is always written. A
  // request holds its call's share of the request budget (CallShare) until
  // it leaves the link: written, dropped, or the link closed.
  util::err::Status Send(const packet::SimplePacket& packet, SendKind kind, OnNumbered onNumbered, OnSent onSent,
                         util::thread::CallTurnPtr turn = nullptr);

  // The wire bytes of requests (the gateway's own and the calls') that the
  // link has made and holds, not yet taken by the socket: a queued request
  // holds none (its payload is the sender's, shared), a plain link's writer
  // none either (what the socket did not take is made again), a TLS link's
  // the records of the piece it is writing.
  std::size_t HeldRequestBytes() const { return heldBytes_.load(std::memory_order_acquire); }
  // The requests (the gateway's own and the calls') the link holds: queued,
  // or being written.
  std::size_t QueuedRequests() const { return requests_.load(std::memory_order_acquire); }

  // The end of the call that kept a request from being written (withdrawn
  // from the queue, or dropped at its turn), as the failure its onSent got
  // tells it; kNone for any other failure (the link's). Told by the failure
  // itself, not by a later look at the turn: a request the link failed (it
  // had closed) may be withdrawn after, when its call ends, and is still
  // the link's failure.
  static util::thread::CallEnd UnwrittenBy(const util::err::Error& e);

  using OnPacket = std::function<void(util::err::Result<packet::SimplePacket>)>;
  // Reads the next packet (start code scan, header, payload, decryption) and
  // hands it to cb on the strand. timeout 0: no deadline. After a time-out
  // the bytes read so far are kept for the next read. Only one reader at a
  // time: the handshake before the loop, the loop afterwards.
  void ReceiveOne(std::chrono::milliseconds timeout, OnPacket cb);

  // Starts the reading loop: every packet goes to onPacket, the first read
  // failure to onEnd, both on the strand; no reads after onEnd.
  void StartReading(std::function<void(packet::SimplePacket)> onPacket, std::function<void(util::err::Error)> onEnd);
  // On the strand, from the reading loop's onPacket: hands on no further
  // packet and reads nothing more from the socket before `until`, so the
  // kernel's buffers fill and TCP holds the peer back; then the loop goes on
  // where it stopped. No thread waits meanwhile (a timer on the strand), and
  // closing the link ends the pause at once.
  void PauseReading(std::chrono::steady_clock::time_point until);

  // Connection table state; the table holds its lock while it calls these.
  struct TableState {
    bool registered = false;
    std::optional<packet::SystemInfo> sysInfo;
    std::optional<packet::VL2Handshake> handshake;
    std::uint16_t seqNO = 0;
    std::shared_ptr<const util::crypto::VelorinCrypto> cipher;
  };
  // Runs f with the entry's state lock held. That lock is only ever held for
  // field reads and writes, never across socket I/O or a callback, so
  // waiting for it is always short.
  template <typename F>
  decltype(auto) WithState(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(state_);
  }
  template <typename F>
  decltype(auto) WithState(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(static_cast<const TableState&>(state_));
  }

 private:
  struct WriteUnit {
    // The packet's wire bytes, made as they are written.
    packet::WireCursor wire;
    std::uint16_t seq = 0;
    SendKind kind = SendKind::Sync;
    // What the unit counts against the bound of queued responses (0 for
    // the gateway's own requests).
    std::size_t cost = 0;
    OnSent done;
    // The call's turn of a request sent for a call (see Send).
    util::thread::CallTurnPtr turn;
    // Its call's share of the request budget, held until the unit leaves.
    util::thread::CallShare share;
    // Queue order, for taking a withdrawn unit out of the queue.
    std::uint64_t id = 0;
  };
  enum class TlsState : std::uint8_t { None, Pending, Running, Done, Failed };
  enum class ReadMode : std::uint8_t { Idle, Once, Loop };

  Conn(Kind kind, asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx);

  asio::ip::tcp::socket& Lowest();
  template <typename Buffers, typename Handler>
  void AsyncReadSome(const Buffers& b, Handler&& h);
  template <typename Buffers, typename Handler>
  void AsyncWrite(const Buffers& b, Handler&& h);

  // All of these run on the strand.
  void CloseNow();
  void EnsureTLS(std::chrono::milliseconds timeout, std::function<void(util::err::Status)> cb);
  // Takes unit after unit from the queue while each ends at once (written
  // whole, or failed): a loop, so that failing thousands of queued units
  // on a closed link never nests calls. Returns when the queue is empty or a
  // unit waits for the socket or the TLS handshake.
  void WriteNext();
  void StartUnit();
  // Plain link: makes the current unit's next pieces and writes what the
  // socket takes without waiting; waits for the socket when it takes less
  // (WaitWritable), finishes the unit once all is written or failed.
  void PumpPlain();
  void WaitWritable();
  // TLS link whose handshake is done: the same through the TLS stream, a
  // piece at a time, each once the records of the one before have reached
  // the socket.
  void PumpTLS();
  // Makes the next piece of the current unit into the thread's scratch
  // buffer and offers it to `take`; traces the fragments it completes.
  template <typename Take>
  util::err::Result<std::size_t> OfferPiece(std::size_t piece, Take&& take);
  void TraceWritten(const WriteUnit& u, std::size_t frag) const;
  // Why a unit being written stops on a closed link.
  util::err::Error ClosedWhileWriting() const;
  void ArmWriteTimer();
  // Reports the current unit's end and goes on with the queue (inside
  // WriteNext's loop, the loop goes on).
  void FinishUnit(util::err::Status st);
  // Lets go of a unit leaving the link, its bytes and its call's share
  // first, and gives its sender's callback with its end.
  OnSent Retire(WriteUnit& u);
  // Takes a withdrawn request out of the queue (any thread): nothing when
  // it is being written or gone already.
  void Unqueue(std::uint64_t id);
  // The failure of a request not written because its call had ended.
  util::err::Status Unwritten(const WriteUnit& u) const;
  void Pump();
  void StartRead();
  void DoRead();
  void OnRead(const std::error_code& ec, std::size_t n);
  // The read error as the stage that was reading reports it.
  util::err::Error StageError(const util::err::Error& cause);
  util::err::Error IoError(const std::error_code& ec, bool timedOut) const;
  void FailReader(util::err::Error e);

  const Kind kind_;
  Strand strand_;
  std::unique_ptr<asio::ip::tcp::socket> tcp_;
  std::shared_ptr<tls::ServerStream> tls_;
  std::shared_ptr<asio::ssl::context> tlsCtx_;
  std::string remote_;
  std::string local_;
  std::atomic<bool> closed_{false};

  // The state lock: table state only.
  mutable std::mutex mu_;
  TableState state_;

  // The send lock: numbering and the write queue.
  std::mutex sendMu_;
  std::deque<WriteUnit> queue_;
  std::size_t queuedResponses_ = 0;  // the cost of the responses in queue_
  bool writing_ = false;
  std::uint64_t lastUnit_ = 0;
  // See HeldRequestBytes and QueuedRequests.
  std::atomic<std::size_t> heldBytes_{0};
  std::atomic<std::size_t> requests_{0};

  // Strand only.
  std::optional<WriteUnit> current_;
  bool draining_ = false;  // WriteNext's loop runs
  std::unique_ptr<asio::steady_timer> writeTimer_;
  std::chrono::steady_clock::time_point writeDeadline_{};
  bool writeInFlight_ = false;
  bool writeTimerArmed_ = false;
  bool writeTimedOut_ = false;
  // How much of a plain link's unit the writer makes at once: all a piece
  // can hold while the socket takes it all, less once it takes only a part,
  // so little is made again.
  std::size_t piece_ = 0;

  TlsState tlsState_ = TlsState::None;
  std::vector<std::function<void(util::err::Status)>> tlsWaiters_;
  std::optional<util::err::Error> tlsError_;
  std::unique_ptr<asio::steady_timer> tlsTimer_;
  bool tlsTimedOut_ = false;

  ReadMode mode_ = ReadMode::Idle;
  OnPacket onceCb_;
  std::function<void(packet::SimplePacket)> loopPacket_;
  std::function<void(util::err::Error)> loopEnd_;
  std::unique_ptr<asio::steady_timer> readTimer_;
  std::unique_ptr<asio::steady_timer> pauseTimer_;
  bool paused_ = false;
  std::uint64_t readGen_ = 0;
  bool readInFlight_ = false;
  std::optional<util::err::Error> readError_;
  // The carry-over buffer and the packet being read.
  StreamReader reader_;
};

}  // namespace relvane::proto::socket::connection
