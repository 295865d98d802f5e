/*
 * Runs the server side of a TLS session with OpenSSL on one end and a non-blocking TCP socket on
 * the other, joined by two memory BIOs. Incoming bytes go from the socket through the scratch
 * buffer into in_, after which Step retries the pending handshake or read. Outgoing records gather
 * in out_ and leave through wbuf_ by one asynchronous write at a time, or straight from Write when
 * none is under way. The counters moved_ and written_ tell a waiter when its bytes have reached
 * the socket. fatal_, inputEnd_ and writeErr_ stay set and decide how later operations end.
 */
#include "proto/socket/tls/server_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>

namespace relvane::proto::socket::tls {

namespace {

// A BIO or write buffer that grew past this while bytes passed through is
// replaced once it is empty, so an idle link keeps only small ones.
constexpr std::size_t kKeepCapacity = 1024;
// An application write is encrypted and sent in pieces of at most this many
// bytes, so a large write never holds its whole encrypted copy.
constexpr std::size_t kWriteChunk = 64 * 1024;
// Socket reads land here first; one per I/O thread, never per link.
constexpr std::size_t kScratchSize = 32 * 1024;

// The contents last only until the next use on the same thread, so a caller must send or copy the
// bytes before it runs a handler or returns to the event loop.
std::uint8_t* Scratch() {
  thread_local std::vector<std::uint8_t> buf(kScratchSize);
  return buf.data();
}

BIO* NewMemBio() {
  BIO* b = BIO_new(BIO_s_mem());
  // Empty means "no bytes yet", not the end of the stream.
  if (b) BIO_set_mem_eof_return(b, -1);
  return b;
}

// Gives the allocated size of the buffer, not the bytes waiting in it: a drained BIO keeps its
// memory, and that is what TrimIdle looks for.
std::size_t Capacity(BIO* b) {
  BUF_MEM* m = nullptr;
  BIO_get_mem_ptr(b, &m);
  return m ? m->max : 0;
}

// Takes the earliest entry of OpenSSL's error queue. The queue belongs to the thread and is shared
// by its links, so the SSL calls below clear it first; otherwise an old entry could be reported
// here. With an empty queue the SSL_get_error value itself becomes the code.
std::error_code LastSslError(int sslError) {
  auto e = ERR_get_error();
  if (e != 0) return {static_cast<int>(e), asio::error::get_ssl_category()};
  if (sslError == SSL_ERROR_SYSCALL) return asio::ssl::error::unspecified_system_error;
  return {sslError, asio::error::get_ssl_category()};
}

}  // namespace

ServerStream::ServerStream(asio::ip::tcp::socket socket, const Strand& strand)
    : socket_(std::move(socket)), strand_(strand) {}

// A failed set-up does not yield null but a stream with fatal_ set, which the first operation then
// reports to its handler.
std::shared_ptr<ServerStream> ServerStream::New(asio::ip::tcp::socket socket, SSL_CTX* ctx, const Strand& strand) {
  std::shared_ptr<ServerStream> s(new ServerStream(std::move(socket), strand));
  ERR_clear_error();
  s->ssl_ = ctx ? SSL_new(ctx) : nullptr;
  // Each step runs only if the one before succeeded, so a null out covers a failure of any of
  // them.
  BIO* in = s->ssl_ ? NewMemBio() : nullptr;
  BIO* out = in ? NewMemBio() : nullptr;
  if (!out) {
    s->fatal_ = LastSslError(SSL_ERROR_SSL);
    // ssl_ does not own this BIO yet, so it is freed here; ssl_ itself is left to the destructor.
    if (in) BIO_free(in);
    return s;
  }
  SSL_set_bio(s->ssl_, in, out);
  s->in_ = in;
  s->out_ = out;
  // OpenSSL's record buffers are freed between records.
  SSL_set_mode(s->ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(s->ssl_);
  std::error_code ec;
  // OnReadable relies on this: a read without data must return would_block instead of stalling the
  // strand.
  s->socket_.non_blocking(true, ec);
  if (ec) s->fatal_ = ec;
  return s;
}

ServerStream::~ServerStream() {
  // This frees both BIOs too, so in_ and out_ must not be freed separately.
  if (ssl_) SSL_free(ssl_);
}

std::size_t ServerStream::BufferedCapacity() const {
  std::size_t n = wbuf_.capacity();
  if (in_) n += Capacity(in_);
  if (out_) n += Capacity(out_);
  return n;
}

// ---- Handshake and reads

void ServerStream::AsyncHandshake(Handler h) {
  op_ = Op::Handshake;
  handshakeDone_ = std::move(h);
  // True means the caller is still on the stack: a result that is ready at once is posted, so h
  // does not run inside this call.
  Step(true);
}

void ServerStream::AsyncReadSome(asio::mutable_buffer b, IoHandler h) {
  op_ = Op::Read;
  readDone_ = std::move(h);
  readBuf_ = b;
  Step(true);
}

// Runs again from the top whenever input arrives. OpenSSL keeps the progress of the handshake or
// record in ssl_, so repeating the same call resumes it and nothing has to be saved here.
void ServerStream::Step(bool inline_call) {
  if (fatal_) {
    CompleteOp(fatal_, 0, inline_call);
    return;
  }
  // SSL_read_ex reports success only with at least one byte, so an empty buffer is answered
  // without asking it.
  if (op_ == Op::Read && readBuf_.size() == 0) {
    CompleteOp({}, 0, inline_call);
    return;
  }
  ERR_clear_error();
  std::size_t n = 0;
  int ret = op_ == Op::Handshake ? SSL_do_handshake(ssl_) : SSL_read_ex(ssl_, readBuf_.data(), readBuf_.size(), &n);
  if (ret == 1) {
    // Success can leave output as well, such as the last handshake flight. If Flush starts a
    // write, writing_ makes TrimIdle leave wbuf_ alone.
    Flush();
    TrimIdle();
    CompleteOp({}, n, inline_call);
    return;
  }
  int err = SSL_get_error(ssl_, ret);
  if (err == SSL_ERROR_WANT_READ) {
    // Whatever the call produced (a handshake flight, a reply to a message
    // of the peer) goes out before we wait for more input.
    Flush();
    // The socket's end counts only once OpenSSL asks for more, so data that arrived ahead of the
    // close is still delivered first.
    if (inputEnd_) {
      CompleteOp(EndOfInput(), 0, inline_call);
      return;
    }
    TrimIdle();
    WaitSocket();
    return;
  }
  // The peer ended TLS properly. fatal_ stays clear, so writes are not refused because of it.
  if (err == SSL_ERROR_ZERO_RETURN) {
    Flush();
    CompleteOp(asio::error::eof, 0, inline_call);
    return;
  }
  // The connection is unusable: send the alert OpenSSL produced, then
  // report the failure.
  fatal_ = LastSslError(err);
  Flush();
  // op_ stays set until the alert is flushed. The flush result is ignored, because the TLS failure
  // is the cause to report, and self keeps the stream alive meanwhile.
  WhenFlushed([self = shared_from_this(), ec = fatal_](const std::error_code&) { self->CompleteOp(ec, 0, false); });
}

// Waits for readiness without reading, so no buffer is tied up while the link is quiet. Closing
// the socket ends the wait with an error, which OnReadable stores in inputEnd_.
void ServerStream::WaitSocket() {
  waiting_ = true;
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec) {
                       self->OnReadable(ec);
                     }));
}

void ServerStream::OnReadable(const std::error_code& ec) {
  waiting_ = false;
  if (ec) {
    inputEnd_ = ec;
  } else {
    std::error_code rec;
    std::uint8_t* buf = Scratch();
    std::size_t n = socket_.read_some(asio::buffer(buf, kScratchSize), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) {
      WaitSocket();
      return;
    }
    // The bytes are copied into in_ before Step runs, because a handler called from there may use
    // Write, which overwrites the same scratch buffer.
    if (n > 0 && BIO_write(in_, buf, static_cast<int>(n)) != static_cast<int>(n)) {
      fatal_ = LastSslError(SSL_ERROR_SSL);
    }
    if (rec) inputEnd_ = rec;
  }
  if (op_ != Op::None) Step(false);
}

std::error_code ServerStream::EndOfInput() const {
  if (inputEnd_ == asio::error::eof && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) {
    // The peer closed the socket without ending TLS.
    return asio::ssl::error::stream_truncated;
  }
  return inputEnd_;
}

// Clears the operation's state before the handler runs, since the handler may start the next read
// at once and that sets op_ and readDone_ anew.
void ServerStream::CompleteOp(const std::error_code& ec, std::size_t n, bool inline_call) {
  Op op = op_;
  op_ = Op::None;
  if (op == Op::Handshake) {
    auto h = std::move(handshakeDone_);
    handshakeDone_ = nullptr;
    if (inline_call) {
      asio::post(strand_, [h = std::move(h), ec] { h(ec); });
    } else {
      h(ec);
    }
  } else if (op == Op::Read) {
    auto h = std::move(readDone_);
    readDone_ = nullptr;
    readBuf_ = {};
    if (inline_call) {
      asio::post(strand_, [h = std::move(h), ec, n] { h(ec, n); });
    } else {
      h(ec, n);
    }
  }
}

// ---- Writes

void ServerStream::AsyncWrite(asio::const_buffer b, IoHandler h) {
  writeDone_ = std::move(h);
  // Only a view is kept: the caller's memory must stay valid until h runs, as each chunk is
  // encrypted from it by offset.
  writeBuf_ = b;
  writeOff_ = 0;
  if (fatal_ || writeErr_) {
    CompleteWrite(fatal_ ? fatal_ : writeErr_, 0, true);
    return;
  }
  if (b.size() == 0) {
    CompleteWrite({}, 0, true);
    return;
  }
  WriteChunk();
}

// Encrypts one chunk and goes on only when the socket has taken it. A write of 150,000 bytes goes
// as 65,536, 65,536 and 18,928, with writeOff_ ending at 150,000.
void ServerStream::WriteChunk() {
  std::size_t len = std::min(kWriteChunk, writeBuf_.size() - writeOff_);
  ERR_clear_error();
  std::size_t n = 0;
  int ret = SSL_write_ex(ssl_, static_cast<const std::uint8_t*>(writeBuf_.data()) + writeOff_, len, &n);
  if (ret != 1) {
    fatal_ = LastSslError(SSL_get_error(ssl_, ret));
    Flush();
    // This may still be running inside AsyncWrite, so the failure is posted.
    CompleteWrite(fatal_, 0, true);
    return;
  }
  writeOff_ += n;
  Flush();
  WhenFlushed([self = shared_from_this()](const std::error_code& ec) {
    // A read can set fatal_ while the chunk is in flight; the write then fails even though its own
    // bytes went out.
    if (ec || self->fatal_) {
      self->CompleteWrite(ec ? ec : self->fatal_, 0, false);
    } else if (self->writeOff_ < self->writeBuf_.size()) {
      self->WriteChunk();
    } else {
      self->CompleteWrite({}, self->writeBuf_.size(), false);
    }
  });
}

void ServerStream::CompleteWrite(const std::error_code& ec, std::size_t n, bool inline_call) {
  auto h = std::move(writeDone_);
  writeDone_ = nullptr;
  writeBuf_ = {};
  writeOff_ = 0;
  if (!h) return;
  if (inline_call) {
    asio::post(strand_, [h = std::move(h), ec, n] { h(ec, n); });
  } else {
    h(ec, n);
  }
}

// ec is assigned only on failure, so pass it in cleared.
ServerStream::Direct ServerStream::Write(asio::const_buffer b, std::error_code& ec) {
  if (fatal_ || writeErr_ || !out_) {
    ec = fatal_ ? fatal_ : writeErr_ ? writeErr_ : asio::error::bad_descriptor;
    return Direct::Done;
  }
  if (b.size() > 0) {
    ERR_clear_error();
    std::size_t n = 0;
    int ret = SSL_write_ex(ssl_, b.data(), b.size(), &n);
    if (ret != 1) {
      fatal_ = LastSslError(SSL_get_error(ssl_, ret));
      Flush();  // the alert, after the records before
      ec = fatal_;
      return Direct::Done;
    }
  }
  // A socket write under way takes these records along when it is done.
  if (writing_) return Direct::Pending;
  // The records (and anything OpenSSL produced before, which goes first)
  // pass through the thread's scratch buffer to the socket; the link keeps
  // a copy only of what the socket does not take now.
  const int fd = socket_.native_handle();
  std::uint8_t* buf = Scratch();
  for (;;) {
    int got = BIO_read(out_, buf, static_cast<int>(kScratchSize));
    if (got <= 0) break;
    // Counted as soon as the bytes leave out_, so that Produced() stays the same when they move.
    moved_ += static_cast<std::uint64_t>(got);
    std::size_t off = 0;
    const auto size = static_cast<std::size_t>(got);
    while (off < size) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE for
      // the process.
      ssize_t n = ::send(fd, buf + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Later writes fail the same way, as after a failed socket write.
        writeErr_ = std::error_code(errno, asio::error::get_system_category());
        ec = writeErr_;
        return Direct::Done;
      }
      off += static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
    }
    // The socket is full. The unsent tail must come before the rest of out_, or records would be
    // reordered. With 50,000 bytes pending, of which the first 32,768 are read and 20,000 sent,
    // wbuf_ gets 12,768 and then 17,232, and Unflushed() is 30,000.
    if (off < size) {
      wbuf_.assign(buf + off, buf + size);
      if (std::size_t rest = BIO_ctrl_pending(out_); rest > 0) {
        std::size_t at = wbuf_.size();
        wbuf_.resize(at + rest);
        int more = BIO_read(out_, wbuf_.data() + at, static_cast<int>(rest));
        wbuf_.resize(at + static_cast<std::size_t>(std::max(more, 0)));
        if (more > 0) moved_ += static_cast<std::uint64_t>(more);
      }
      StartSocketWrite();
      return Direct::Pending;
    }
  }
  TrimIdle();
  return Direct::Done;
}

std::size_t ServerStream::Unflushed() const { return static_cast<std::size_t>(Produced() - written_); }

void ServerStream::AsyncFlush(Handler h) { WhenFlushed(std::move(h)); }

// A running total that does not fall, which lets WhenFlushed use it as a mark to wait for.
std::uint64_t ServerStream::Produced() const { return moved_ + (out_ ? BIO_ctrl_pending(out_) : 0); }

void ServerStream::Flush() {
  // wbuf_ must not be touched while writing_ is set, because asio is still reading from its
  // memory.
  if (writing_ || writeErr_ || !out_) return;
  std::size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return;
  wbuf_.resize(pending);
  int got = BIO_read(out_, wbuf_.data(), static_cast<int>(pending));
  if (got <= 0) {
    wbuf_.clear();
    return;
  }
  wbuf_.resize(static_cast<std::size_t>(got));
  moved_ += static_cast<std::uint64_t>(got);
  StartSocketWrite();
}

void ServerStream::StartSocketWrite() {
  writing_ = true;
  asio::async_write(socket_, asio::buffer(wbuf_),
                    asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                      self->OnFlushed(ec, n);
                    }));
}

void ServerStream::OnFlushed(const std::error_code& ec, std::size_t n) {
  writing_ = false;
  written_ += n;
  if (ec) writeErr_ = ec;
  // Finished waiters are moved out before any of them runs, as a callback may add to
  // flushWaiters_. With written_ at 500, a waiter for 300 is ready and one for 900 stays.
  std::vector<FlushWaiter> ready;
  if (writeErr_) {
    // Nothing more will be written after an error, so everyone waiting is released with it.
    ready.swap(flushWaiters_);
  } else {
    auto split = std::stable_partition(flushWaiters_.begin(), flushWaiters_.end(),
                                       [this](const FlushWaiter& w) { return w.upTo <= written_; });
    ready.assign(std::make_move_iterator(flushWaiters_.begin()), std::make_move_iterator(split));
    flushWaiters_.erase(flushWaiters_.begin(), split);
    // Bytes produced while this write was in flight.
    Flush();
  }
  TrimIdle();
  for (auto& w : ready) w.done(writeErr_);
}

// Posts even when nothing is outstanding, so done never runs inside the caller.
void ServerStream::WhenFlushed(std::function<void(const std::error_code&)> done) {
  if (writeErr_ || written_ >= Produced()) {
    asio::post(strand_, [self = shared_from_this(), done = std::move(done), ec = writeErr_] { done(ec); });
    return;
  }
  flushWaiters_.push_back({Produced(), std::move(done)});
}

void ServerStream::TrimIdle() {
  if (!ssl_) return;
  if (BIO_ctrl_pending(in_) == 0 && Capacity(in_) > kKeepCapacity) {
    if (BIO* b = NewMemBio()) {
      // Setting the new BIO frees the old one, so in_ has to be repointed right away. If the
      // allocation failed, the large BIO simply stays in use.
      SSL_set0_rbio(ssl_, b);
      in_ = b;
    }
  }
  if (!writing_) {
    // out_ is left alone until the handshake is finished, and while it still holds bytes, which
    // would be lost.
    if (SSL_is_init_finished(ssl_) && BIO_ctrl_pending(out_) == 0 && Capacity(out_) > kKeepCapacity) {
      if (BIO* b = NewMemBio()) {
        SSL_set0_wbio(ssl_, b);
        out_ = b;
      }
    }
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    if (wbuf_.capacity() > kKeepCapacity) std::vector<std::uint8_t>().swap(wbuf_);
  }
}

}  // namespace relvane::proto::socket::tls
