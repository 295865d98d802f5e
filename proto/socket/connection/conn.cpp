#include "proto/socket/connection/conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <span>
#include <string_view>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "proto/packet/header.h"
#include "proto/socket/io/io.h"
#include "proto/socket/limits.h"

namespace relvane::proto::socket::connection {

namespace {

using util::err::Error;
using util::err::Fail;
using util::err::Ok;
using util::err::Result;
using util::err::Status;

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// A completion handler marked as a continuation of the chain that started
// its operation (the next read of the reading loop): when the operation is
// done at once, the completion runs on the same I/O thread after its current
// work instead of waking another I/O thread for every read.
template <typename F>
struct Continuation {
  F f;
  template <typename... A>
  void operator()(A&&... a) {
    f(std::forward<A>(a)...);
  }
};
template <typename F>
Continuation(F) -> Continuation<F>;

template <typename F, typename Ex>
bool asio_handler_is_continuation(asio::executor_binder<Continuation<F>, Ex>*) {
  return true;
}

}  // namespace

ConnPtr Conn::NewTCP(asio::ip::tcp::socket socket) {
  return ConnPtr(new Conn(Kind::TCP, std::move(socket), nullptr));
}

ConnPtr Conn::NewTLS(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx) {
  return ConnPtr(new Conn(Kind::TLS, std::move(socket), std::move(ctx)));
}

Conn::Conn(Kind kind, asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx)
    : kind_(kind),
      strand_(asio::make_strand(io::GetIoContext())),
      tlsCtx_(std::move(ctx)),
      reader_([this] { return Log(); },
              [this] {
                std::lock_guard lock(mu_);
                return state_.cipher;
              }) {
  std::error_code ec;
  auto r = socket.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(r);
  auto l = socket.local_endpoint(ec);
  if (!ec) local_ = EndpointText(l);
  if (kind_ == Kind::TLS && tlsCtx_) {
    tls_ = tls::ServerStream::New(std::move(socket), tlsCtx_->native_handle(), strand_);
    tlsState_ = TlsState::Pending;
  } else if (kind_ == Kind::TLS) {
    // No server configuration: every exchange fails as a TLS handshake would.
    tcp_ = std::make_unique<asio::ip::tcp::socket>(std::move(socket));
    tlsState_ = TlsState::Failed;
    tlsError_ = Error("no TLS configuration");
  } else {
    tcp_ = std::make_unique<asio::ip::tcp::socket>(std::move(socket));
  }
}

Conn::~Conn() = default;

util::log::Entry Conn::Log() const {
  return util::log::WithConn(this, IsTLS() ? util::log::ConnKind::TLS : util::log::ConnKind::TCP);
}

asio::ip::tcp::socket& Conn::Lowest() { return tls_ ? tls_->Socket() : *tcp_; }

template <typename Buffers, typename Handler>
void Conn::AsyncReadSome(const Buffers& b, Handler&& h) {
  if (tls_) {
    tls_->AsyncReadSome(asio::mutable_buffer(b), std::forward<Handler>(h));
  } else {
    tcp_->async_read_some(b, asio::bind_executor(strand_, std::forward<Handler>(h)));
  }
}

Error Conn::IoError(const std::error_code& ec, bool timedOut) const {
  if (timedOut) return Error("i/o timeout");
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return Error("EOF");
  if (IsClosed() && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)) {
    return Error("use of closed network connection");
  }
  return Error(ec.message());
}

// ---- Closing

void Conn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(strand_, [self = shared_from_this()] { self->CloseNow(); });
}

void Conn::CloseNow() {
  std::error_code ec;
  auto& s = Lowest();
  s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  s.close(ec);
  if (writeTimer_) writeTimer_->cancel();
  if (tlsTimer_) tlsTimer_->cancel();
  if (readTimer_) readTimer_->cancel();
  if (pauseTimer_) pauseTimer_->cancel();
}

// ---- TLS

void Conn::EnsureTLS(std::chrono::milliseconds timeout, std::function<void(Status)> cb) {
  switch (tlsState_) {
    case TlsState::None:
    case TlsState::Done:
      cb(Ok());
      return;
    case TlsState::Failed:
      cb(Fail(*tlsError_));
      return;
    case TlsState::Running:
      tlsWaiters_.push_back(std::move(cb));
      return;
    case TlsState::Pending:
      break;
  }
  tlsState_ = TlsState::Running;
  tlsWaiters_.push_back(std::move(cb));
  if (IsClosed()) {
    tlsState_ = TlsState::Failed;
    tlsError_ = Error("use of closed network connection");
  } else {
    if (!tlsTimer_) tlsTimer_ = std::make_unique<asio::steady_timer>(strand_);
    tlsTimer_->expires_after(timeout);
    tlsTimer_->async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec || self->tlsState_ != TlsState::Running) return;
      self->tlsTimedOut_ = true;
      self->closed_.store(true, std::memory_order_release);
      std::error_code ignored;
      self->Lowest().close(ignored);
    });
    tls_->AsyncHandshake([self = shared_from_this()](const std::error_code& ec) {
      if (self->tlsTimer_) self->tlsTimer_->cancel();
      if (ec) {
        self->tlsState_ = TlsState::Failed;
        self->tlsError_ = self->IoError(ec, self->tlsTimedOut_);
      } else {
        self->tlsState_ = TlsState::Done;
      }
      auto waiters = std::move(self->tlsWaiters_);
      self->tlsWaiters_.clear();
      Status st = self->tlsError_ ? Status(Fail(*self->tlsError_)) : Ok();
      for (auto& w : waiters) w(st);
    });
    return;
  }
  auto waiters = std::move(tlsWaiters_);
  tlsWaiters_.clear();
  for (auto& w : waiters) w(Fail(*tlsError_));
}

Status Conn::TLSHandshake(std::chrono::milliseconds timeout) {
  if (!IsTLS()) return Ok();
  auto done = std::make_shared<std::promise<Status>>();
  auto fut = done->get_future();
  StartTLSHandshake(timeout, [done](Status st) { done->set_value(std::move(st)); });
  return fut.get();
}

void Conn::StartTLSHandshake(std::chrono::milliseconds timeout, std::function<void(Status)> done) {
  asio::post(strand_, [self = shared_from_this(), timeout, done = std::move(done)]() mutable {
    self->EnsureTLS(timeout, std::move(done));
  });
}

// ---- Sending

Status Conn::Send(const packet::SimplePacket& pkt, SendKind kind, OnNumbered onNumbered, OnSent onSent,
                  util::thread::CallTurnPtr turn) {
  std::uint32_t maxSize = 0;
  bool hasHandshake = false;
  std::shared_ptr<const util::crypto::VelorinCrypto> cipher;
  {
    std::lock_guard lock(mu_);
    if (!state_.registered) {
      Error e("Cannot lock the non-existing connection");
      Log().Error(e.Text());
      return Fail(e);
    }
    if (state_.handshake) {
      hasHandshake = true;
      maxSize = state_.handshake->MaxPacketSize;
    }
    cipher = state_.cipher;
  }

  // Nothing is made here: the writer makes each fragment as it reaches it,
  // from the packet the unit shares.
  auto wire = packet::WireCursor::Make(pkt, hasHandshake ? maxSize : 0,
                                       hasHandshake ? std::move(cipher) : nullptr);
  if (!wire) return Fail(wire.error());
  WriteUnit unit;
  unit.kind = kind;
  unit.done = std::move(onSent);
  unit.turn = std::move(turn);
  unit.wire = std::move(*wire);
  if (kind == SendKind::Resp) unit.cost = kQueuedUnitOverhead + unit.wire.Size();
  if (unit.turn) unit.share = unit.turn->Share();

  bool start = false;
  std::size_t overflow = 0;
  std::uint64_t withdrawn = 0;
  const std::size_t bound = GetLinkLimits().MaxQueuedResponseBytes;
  {
    std::lock_guard send(sendMu_);
    if (unit.cost > 0 && queuedResponses_ + unit.cost > bound) {
      overflow = queuedResponses_ + unit.cost;
    } else {
      std::uint16_t c16 = 0;
      {
        std::lock_guard lock(mu_);
        c16 = state_.seqNO;
        state_.seqNO = static_cast<std::uint16_t>(c16 + 1);
      }
      if (kind == SendKind::Resp) {
        unit.seq = pkt.Header.SequenceNO;
      } else {
        unit.seq = c16;
        unit.wire.SetSequenceNO(c16);
      }
      if (onNumbered) onNumbered(unit.seq);
      queuedResponses_ += unit.cost;
      if (kind != SendKind::Resp) requests_.fetch_add(1, std::memory_order_acq_rel);
      unit.id = ++lastUnit_;
      util::thread::CallTurn* turn = unit.turn.get();
      const std::uint64_t id = unit.id;
      queue_.push_back(std::move(unit));
      // From now on the end of its call takes the request out of the queue
      // at once; one whose call ended meanwhile is taken out right away.
      if (turn != nullptr && !turn->OnWithdrawn([weak = weak_from_this(), id] {
            if (auto self = weak.lock()) self->Unqueue(id);
          }))
        withdrawn = id;
      if (!writing_) {
        writing_ = true;
        start = true;
      }
    }
  }
  if (overflow > 0) {
    // The device sends requests faster than it reads the answers (or not at
    // all): holding more for it would only grow the gateway's memory.
    Error e = util::err::Errorf("Write queue of {} bytes exceeds the limit of {} bytes", overflow, bound);
    if (!closed_.load(std::memory_order_acquire)) Log().Error(fmt::format("{}. Close the connection", e.Text()));
    Close();
    return Fail(e);
  }
  if (withdrawn != 0) Unqueue(withdrawn);
  if (start) asio::post(strand_, [self = shared_from_this()] { self->WriteNext(); });
  return Ok();
}

void Conn::Unqueue(std::uint64_t id) {
  std::optional<WriteUnit> gone;
  {
    std::lock_guard send(sendMu_);
    // Units are queued in the order of their ids.
    auto it = std::lower_bound(queue_.begin(), queue_.end(), id,
                               [](const WriteUnit& u, std::uint64_t want) { return u.id < want; });
    if (it == queue_.end() || it->id != id) return;
    gone.emplace(std::move(*it));
    queue_.erase(it);
    queuedResponses_ -= gone->cost;
  }
  if (util::log::Enabled(util::log::Level::Trace)) {
    Log().Trace(
        fmt::format("{} th request dropped unwritten ({} bytes): its call had ended", gone->seq, gone->wire.Size()));
  }
  auto st = Unwritten(*gone);
  const auto seq = gone->seq;
  // The bytes and the share go now; the sender hears of it on the strand,
  // as of every other end of a unit.
  if (auto done = Retire(*gone)) {
    asio::post(strand_, [done = std::move(done), st = std::move(st), seq]() mutable { done(std::move(st), seq); });
  }
}

namespace {
constexpr std::string_view kUnwritten = "The call ended before the request was written";
}  // namespace

Status Conn::Unwritten(const WriteUnit& u) const {
  const auto end = u.turn ? u.turn->DroppedBy() : util::thread::CallEnd::kCancelled;
  return Fail(util::err::Error(std::string(kUnwritten), end == util::thread::CallEnd::kDeadline
                                                            ? util::err::Code::kDeadlineExceeded
                                                            : util::err::Code::kCancelled));
}

util::thread::CallEnd Conn::UnwrittenBy(const util::err::Error& e) {
  if (e.Cause() != nullptr || e.Message() != kUnwritten) return util::thread::CallEnd::kNone;
  return e.GetCode() == util::err::Code::kDeadlineExceeded ? util::thread::CallEnd::kDeadline
                                                           : util::thread::CallEnd::kCancelled;
}

Conn::OnSent Conn::Retire(WriteUnit& u) {
  if (u.kind != SendKind::Resp) requests_.fetch_sub(1, std::memory_order_acq_rel);
  u.wire.Release();
  u.share.reset();
  u.turn.reset();
  return std::move(u.done);
}

void Conn::WriteNext() {
  if (draining_) return;  // called from a unit finished inside the loop below
  draining_ = true;
  while (!current_) {
    {
      std::lock_guard send(sendMu_);
      if (queue_.empty()) {
        writing_ = false;
        break;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
      queuedResponses_ -= current_->cost;
    }
    StartUnit();
  }
  draining_ = false;
}

namespace {

// The largest piece of a unit made at once, and the least a plain link's
// writer makes once its socket takes only parts. Pieces are made into one
// buffer per I/O thread, never per link.
constexpr std::size_t kMaxPiece = 64 * 1024;
constexpr std::size_t kMinPiece = 4 * 1024;
// A TLS link's piece: one record's worth, which the stream holds (encrypted)
// until the socket has taken it.
constexpr std::size_t kTLSPiece = 16 * 1024;

std::span<std::uint8_t> PieceScratch(std::size_t n) {
  thread_local std::vector<std::uint8_t> buf(kMaxPiece);
  return std::span(buf).first(std::min(n, buf.size()));
}

}  // namespace

void Conn::StartUnit() {
  if (IsClosed()) {
    FinishUnit(Fail("use of closed network connection"));
    return;
  }
  // The last moment at which a request can stay unsent: its first byte
  // goes next. One whose call has ended by now is for nobody; it is dropped
  // here, wherever it waited before. The look costs an atomic load and a
  // clock read (the cancel test is never asked on the strand).
  if (current_->turn && !current_->turn->Take(std::chrono::steady_clock::now())) {
    if (util::log::Enabled(util::log::Level::Trace)) {
      Log().Trace(fmt::format("{} th request dropped unwritten ({} bytes): its call had ended", current_->seq,
                              current_->wire.Size()));
    }
    FinishUnit(Unwritten(*current_));
    return;
  }
  if (kind_ != Kind::TCP) {
    if (tlsState_ == TlsState::Done) {
      PumpTLS();
      return;
    }
    // Runs its callback at once when the handshake is done or has failed,
    // later when it is still to come.
    EnsureTLS(HandshakeTimeout(), [self = shared_from_this()](Status st) {
      if (!st) {
        self->FinishUnit(std::move(st));
        return;
      }
      self->PumpTLS();
    });
    return;
  }
  PumpPlain();
}

template <typename Take>
Result<std::size_t> Conn::OfferPiece(std::size_t piece, Take&& take) {
  auto& u = *current_;
  const std::size_t before = u.wire.Fragment();
  auto r = u.wire.Offer(PieceScratch(piece), std::forward<Take>(take));
  if (r && util::log::Enabled(util::log::Level::Trace)) {
    for (std::size_t f = before; f < u.wire.Fragment(); ++f) TraceWritten(u, f);
  }
  return r;
}

void Conn::PumpPlain() {
  // A small unit on an idle link almost always fits the socket's buffer:
  // written here, it needs neither a completion hop through the strand nor
  // a deadline timer. A large one goes out a piece at a time for as long as
  // the socket takes it, then waits for the socket under the write deadline.
  const int fd = tcp_->native_handle();
  if (piece_ == 0) piece_ = kMaxPiece;
  while (!current_->wire.Done()) {
    if (IsClosed()) {
      FinishUnit(Fail(ClosedWhileWriting()));
      return;
    }
    std::error_code ec;
    std::size_t offered = 0;
    auto r = OfferPiece(piece_, [&](util::conv::ByteSpan b) -> Result<std::size_t> {
      offered = b.size();
      for (;;) {
        ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        // The unit fails with the socket's error, as an asynchronous write
        // would report it.
        ec = std::error_code(errno, asio::error::get_system_category());
        return Fail(IoError(ec, false));
      }
    });
    if (!r) {
      FinishUnit(Fail(r.error()));
      return;
    }
    if (*r < offered) {
      // What the socket did not take is made again when it has room; the
      // next pieces are about what it took this time.
      if (*r > 0) piece_ = std::clamp((*r + kMinPiece - 1) / kMinPiece * kMinPiece, kMinPiece, kMaxPiece);
      WaitWritable();
      return;
    }
    piece_ = std::min(piece_ * 2, kMaxPiece);
  }
  FinishUnit(Ok());
}

void Conn::WaitWritable() {
  writeDeadline_ = std::chrono::steady_clock::now() + WriteDeadline();
  writeInFlight_ = true;
  ArmWriteTimer();
  tcp_->async_wait(asio::ip::tcp::socket::wait_write,
                   asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec) {
                     self->writeInFlight_ = false;
                     if (ec) {
                       self->FinishUnit(Fail(self->IoError(ec, self->writeTimedOut_)));
                       return;
                     }
                     self->PumpPlain();
                   }));
}

void Conn::PumpTLS() {
  // Each piece is encrypted by the stream into records and written at once
  // as far as the socket takes them; the next is made once they have all
  // reached the socket, so the link holds one piece's records at most.
  const bool request = current_->kind != SendKind::Resp;
  for (;;) {
    if (IsClosed()) {
      FinishUnit(Fail(ClosedWhileWriting()));
      return;
    }
    if (const std::size_t held = tls_->Unflushed(); held > 0) {
      if (request) heldBytes_.store(held, std::memory_order_release);
      writeDeadline_ = std::chrono::steady_clock::now() + WriteDeadline();
      writeInFlight_ = true;
      ArmWriteTimer();
      tls_->AsyncFlush([self = shared_from_this()](const std::error_code& ec) {
        self->writeInFlight_ = false;
        self->heldBytes_.store(0, std::memory_order_release);
        if (ec) {
          self->FinishUnit(Fail(self->IoError(ec, self->writeTimedOut_)));
          return;
        }
        self->PumpTLS();
      });
      return;
    }
    if (current_->wire.Done()) {
      FinishUnit(Ok());
      return;
    }
    std::error_code ec;
    auto r = OfferPiece(kTLSPiece, [&](util::conv::ByteSpan b) -> Result<std::size_t> {
      tls_->Write(asio::const_buffer(b.data(), b.size()), ec);
      if (ec) return Fail(IoError(ec, false));
      return b.size();
    });
    if (!r) {
      FinishUnit(Fail(r.error()));
      return;
    }
  }
}

Error Conn::ClosedWhileWriting() const {
  // The write deadline closes the link while a unit waits for the socket;
  // the socket's wake-up may reach the writer before the close does.
  return writeTimedOut_ ? Error("i/o timeout") : Error("use of closed network connection");
}

void Conn::TraceWritten(const WriteUnit& u, std::size_t frag) const {
  const char* f = u.kind == SendKind::Sync    ? "{} th sync packet: {} bytes are written"
                  : u.kind == SendKind::Async ? "{} th async packet: {} bytes"
                                              : "{} th response packet: {} bytes";
  Log().Trace(fmt::format(fmt::runtime(f), frag, u.wire.FragmentSize(frag)));
}

void Conn::ArmWriteTimer() {
  // One timer watches every write of the link: it is not re-armed or
  // cancelled per write, only when it fires (at most once per deadline) and
  // finds a write still running. It holds the link weakly.
  if (writeTimerArmed_) return;
  if (!writeTimer_) writeTimer_ = std::make_unique<asio::steady_timer>(strand_);
  writeTimerArmed_ = true;
  writeTimer_->expires_at(writeDeadline_);
  writeTimer_->async_wait([weak = weak_from_this()](const std::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->writeTimerArmed_ = false;
    if (ec || !self->writeInFlight_) return;
    if (std::chrono::steady_clock::now() < self->writeDeadline_) {
      self->ArmWriteTimer();
      return;
    }
    // A device that stops reading must not keep the link's write queue
    // (and everyone waiting on it) stalled: drop the link.
    self->writeTimedOut_ = true;
    self->Log().Error("Write deadline exceeded. Close the connection");
    self->closed_.store(true, std::memory_order_release);
    self->CloseNow();
  });
}

void Conn::FinishUnit(Status st) {
  WriteUnit u = std::move(*current_);
  current_.reset();
  if (auto done = Retire(u)) done(std::move(st), u.seq);
  WriteNext();
}

// ---- Receiving

void Conn::ReceiveOne(std::chrono::milliseconds timeout, OnPacket cb) {
  asio::post(strand_, [self = shared_from_this(), timeout, cb = std::move(cb)]() mutable {
    self->mode_ = ReadMode::Once;
    self->onceCb_ = std::move(cb);
    auto gen = ++self->readGen_;
    if (timeout.count() > 0) {
      if (!self->readTimer_) self->readTimer_ = std::make_unique<asio::steady_timer>(self->strand_);
      self->readTimer_->expires_after(timeout);
      self->readTimer_->async_wait([self, gen](const std::error_code& ec) {
        if (ec || gen != self->readGen_ || self->mode_ != ReadMode::Once) return;
        // The read in flight goes on; whatever it brings stays buffered.
        self->mode_ = ReadMode::Idle;
        auto cb = std::move(self->onceCb_);
        self->onceCb_ = nullptr;
        auto e = self->StageError(Error("i/o timeout"));
        cb(Fail(e));
      });
    }
    self->Pump();
  });
}

void Conn::StartReading(std::function<void(packet::SimplePacket)> onPacket, std::function<void(Error)> onEnd) {
  asio::post(strand_, [self = shared_from_this(), onPacket = std::move(onPacket), onEnd = std::move(onEnd)]() mutable {
    self->mode_ = ReadMode::Loop;
    self->loopPacket_ = std::move(onPacket);
    self->loopEnd_ = std::move(onEnd);
    self->Pump();
  });
}

void Conn::PauseReading(std::chrono::steady_clock::time_point until) {
  if (paused_ || IsClosed()) return;
  if (!pauseTimer_) pauseTimer_ = std::make_unique<asio::steady_timer>(strand_);
  paused_ = true;
  pauseTimer_->expires_at(until);
  // Cancelled only by CloseNow: the loop then goes on to the read that
  // reports the close.
  pauseTimer_->async_wait([self = shared_from_this()](const std::error_code&) {
    self->paused_ = false;
    self->Pump();
  });
}

void Conn::FailReader(Error e) {
  if (mode_ == ReadMode::Once) {
    ++readGen_;
    if (readTimer_) readTimer_->cancel();
    mode_ = ReadMode::Idle;
    auto cb = std::move(onceCb_);
    onceCb_ = nullptr;
    cb(Fail(std::move(e)));
  } else if (mode_ == ReadMode::Loop) {
    mode_ = ReadMode::Idle;
    auto end = std::move(loopEnd_);
    loopEnd_ = nullptr;
    loopPacket_ = nullptr;
    if (end) end(std::move(e));
  }
}

void Conn::Pump() {
  // A read that completes during a pause leaves its bytes buffered.
  while (mode_ != ReadMode::Idle && !paused_) {
    auto r = reader_.Next();
    if (!r) {
      // The packet cannot be accepted: the link is dropped.
      readError_ = r.error();
      Close();
      FailReader(r.error());
      return;
    }
    if (r->has_value()) {
      packet::SimplePacket p = std::move(**r);
      if (mode_ == ReadMode::Once) {
        ++readGen_;
        if (readTimer_) readTimer_->cancel();
        mode_ = ReadMode::Idle;
        auto cb = std::move(onceCb_);
        onceCb_ = nullptr;
        cb(std::move(p));
        return;
      }
      loopPacket_(std::move(p));
      continue;
    }
    if (readError_) {
      FailReader(StageError(*readError_));
      return;
    }
    if (!readInFlight_) StartRead();
    return;
  }
}

Error Conn::StageError(const Error& cause) {
  switch (reader_.GetStage()) {
    case StreamReader::Stage::Payload: {
      Error e = util::err::Wrap("Cannot receive payload", cause);
      Log().Error(e.Text());
      return e;
    }
    case StreamReader::Stage::Header: {
      Error e = util::err::Wrap("Cannot receive packet header", cause);
      Log().Error(e.Text());
      return e;
    }
    case StreamReader::Stage::StartCode:
      break;
  }
  Error scan = util::err::Wrap("Cannot find the start code", cause);
  Log().WithField("hdrPos", reader_.Buffered()).Error(scan.Text());
  Error e = util::err::Wrap("Cannot receive packet", scan);
  Log().Error(e.Text());
  return e;
}

void Conn::StartRead() {
  readInFlight_ = true;
  EnsureTLS(HandshakeTimeout(), [self = shared_from_this()](Status st) {
    if (!st) {
      self->readInFlight_ = false;
      self->readError_ = st.error();
      self->Pump();
      return;
    }
    self->DoRead();
  });
}

void Conn::DoRead() {
  auto space = reader_.ReadSpace();
  AsyncReadSome(asio::buffer(space.data(), space.size()),
                Continuation{[self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                  self->OnRead(ec, n);
                }});
}

void Conn::OnRead(const std::error_code& ec, std::size_t n) {
  readInFlight_ = false;
  reader_.Commit(n);
  if (ec && !readError_) readError_ = IoError(ec, false);
  Pump();
}

}  // namespace relvane::proto::socket::connection
