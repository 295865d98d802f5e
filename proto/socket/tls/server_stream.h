#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <openssl/ssl.h>

namespace relvane::proto::socket::tls {

// The server side of one TLS connection, driving OpenSSL directly over a TCP
// socket. It replaces a general-purpose TLS stream because a link must cost
// little while idle: OpenSSL exchanges records through two memory BIOs that
// only hold bytes in transit and are replaced by empty ones once they have
// grown and drained; OpenSSL's own record buffers are released between
// records; socket reads land in one scratch buffer per thread, and bytes
// written to the socket are held only until the write completes. An idle
// link keeps just the SSL object and its session keys.
//
// Every call and every completion runs on the strand given at creation. One
// read (or the handshake) at a time and one application write at a time;
// both may be in flight together. Whatever OpenSSL produces (handshake
// flights, alerts, records of a write, messages it sends while reading) goes
// to the socket through one writer, in order, one socket write in flight.
//
// Errors are asio error codes: asio::error::eof for a clean end of the
// stream, asio::ssl::error::stream_truncated when the peer closed the socket
// without ending TLS, OpenSSL's own code in the ssl category for a protocol
// failure, and the socket's code (operation_aborted once closed) otherwise.
class ServerStream : public std::enable_shared_from_this<ServerStream> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;
  using Handler = std::function<void(const std::error_code&)>;
  using IoHandler = std::function<void(const std::error_code&, std::size_t)>;

  // Takes the connected socket; the SSL object is made from ctx in the server
  // role. When OpenSSL cannot make it, every operation fails with the reason.
  static std::shared_ptr<ServerStream> New(asio::ip::tcp::socket socket, SSL_CTX* ctx, const Strand& strand);
  ~ServerStream();
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  asio::ip::tcp::socket& Socket() { return socket_; }

  // Runs the handshake; done when it completed or failed. After a failure
  // the alert OpenSSL produced is sent before the handler runs.
  void AsyncHandshake(Handler h);
  // Reads at least one byte of application data into b (fewer than asked
  // when that is what the current record holds).
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h);
  // Writes all of b; done once its records have been written to the socket.
  void AsyncWrite(asio::const_buffer b, IoHandler h);

  // What Write did with the bytes.
  enum class Direct : std::uint8_t {
    Done,     // every record reached the socket, or the write failed (ec)
    Pending,  // encrypted, not all on the socket yet: AsyncFlush waits for the rest
  };
  // Encrypts b into records at once, behind every record produced before,
  // and writes what the socket takes now without waiting when no socket
  // write is under way; the rest goes out asynchronously, through the one
  // writer. The stream keeps only what the socket has not taken yet
  // (Unflushed). Not beside an AsyncWrite.
  Direct Write(asio::const_buffer b, std::error_code& ec);
  // Bytes produced (records, and anything OpenSSL sends of its own) that
  // have not reached the socket yet.
  std::size_t Unflushed() const;
  // Done once every byte produced so far has reached the socket.
  void AsyncFlush(Handler h);

  // Bytes the link holds for OpenSSL's exchange right now (both BIOs and the
  // socket write buffer, by capacity), for tests of the idle footprint.
  std::size_t BufferedCapacity() const;

 private:
  ServerStream(asio::ip::tcp::socket socket, const Strand& strand);

  enum class Op : std::uint8_t { None, Handshake, Read };
  struct FlushWaiter {
    std::uint64_t upTo;  // done when this many bytes have reached the socket
    std::function<void(const std::error_code&)> done;
  };

  // One step of the handshake or read in progress: runs the SSL call, sends
  // what it produced, then completes, or waits for the socket.
  void Step(bool inline_call);
  void WaitSocket();
  void OnReadable(const std::error_code& ec);
  void CompleteOp(const std::error_code& ec, std::size_t n, bool inline_call);

  void WriteChunk();
  void CompleteWrite(const std::error_code& ec, std::size_t n, bool inline_call);
  // Starts a socket write of everything OpenSSL produced, unless one is in
  // flight (its completion picks up the rest).
  void Flush();
  void StartSocketWrite();
  void OnFlushed(const std::error_code& ec, std::size_t n);
  std::uint64_t Produced() const;
  void WhenFlushed(std::function<void(const std::error_code&)> done);

  std::error_code EndOfInput() const;
  void TrimIdle();

  asio::ip::tcp::socket socket_;
  Strand strand_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_

  // The handshake or read in progress.
  Op op_ = Op::None;
  Handler handshakeDone_;
  IoHandler readDone_;
  asio::mutable_buffer readBuf_;
  bool waiting_ = false;       // a socket wait for input is in flight
  std::error_code inputEnd_;   // the socket's end or failure, once seen
  std::error_code fatal_;      // OpenSSL failed: the connection is unusable

  // The application write in progress, written in chunks.
  IoHandler writeDone_;
  asio::const_buffer writeBuf_;
  std::size_t writeOff_ = 0;

  // The socket writer.
  std::vector<std::uint8_t> wbuf_;
  bool writing_ = false;
  std::uint64_t moved_ = 0;    // bytes taken out of the output BIO
  std::uint64_t written_ = 0;  // bytes written to the socket
  std::error_code writeErr_;
  std::vector<FlushWaiter> flushWaiters_;
};

}  // namespace relvane::proto::socket::tls
