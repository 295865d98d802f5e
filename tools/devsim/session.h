#pragma once

// One connection of a simulated device: it reads and answers the gateway's
// packets on its strand and writes what the device sends. Its parts live in
// the files named at each group of members below.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "tools/devsim/core.h"

namespace relvane::tools::devsim::detail {

struct OutItem {
  std::vector<Bytes> parts;
  std::size_t split = 0;
  std::size_t offset = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<DeviceCore> dev, Strand strand, tcp::socket sock)
      : dev_(std::move(dev)), strand_(std::move(strand)), sock_(std::move(sock)) {}

  std::uint64_t number = 0;

  void StartTls(std::shared_ptr<asio::ssl::context> tlsCtx, std::chrono::milliseconds timeout,
                std::function<void(util::err::Status)> done);

  void Start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->DoRead(); });
  }

  void Close() {
    asio::post(strand_, [self = shared_from_this()] { self->Finish(); });
  }

  // Runs f on the session's strand.
  template <typename F>
  void Post(F&& f) {
    asio::post(strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
  }

  bool Handshaken() const { return handshaken_; }

  // On the strand: reads again after Device::PauseReading(false).
  void ResumeReading();
  // On the strand: the bytes received and not yet read from the socket.
  std::size_t Unread();

  // --- offered events (OfferEvents, event_writer.cpp) ---
  // Any thread: takes what fits under the hold-back and sheds the rest.
  void OfferEvents(std::uint32_t n);

  // --- sends of the device's own (on the strand, writer.cpp) ---
  void SendOwn(Header h, Bytes payload);
  void SendRawBytes(Bytes b);

 private:
  template <typename F>
  void WithStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(sock_);
    }
  }
  tcp::socket& Socket() { return tls_ ? tls_->next_layer() : sock_; }
  void CloseSocket();
  const Cipher* OutCipher() const { return dev_->opts.encrypt ? cipher_.get() : nullptr; }

  // The read side and the handshake (session.cpp).
  void DoRead();
  void OnRead(const asio::error_code& ec, std::size_t n);
  // A device that reads nothing learns of the gateway's close from the
  // socket's TCP state instead.
  void WatchForClose();
  void ArmCloseWatch();
  void OnHandshake(const Request& req, Bytes raw);
  void Finish();

  // Requests and replies (dispatch.cpp).
  void HandlePacket(Packet p);
  void Dispatch(const Request& req, Bytes raw);
  void Respond(const Request& req, Reply reply, std::optional<Fault> fault);
  void ApplyFaultAndQueue(OutItem item, const std::optional<Fault>& fault, std::chrono::milliseconds delay);

  // Keep-alives, answered and sent (keepalive.cpp).
  void AnswerKeepAlive(const Header& req);
  void StartOwnKeepAlive();
  void ArmOwnKeepAlive();

  // The offered events are written by a producer: one batch per write while
  // any are unsent, after whatever else is queued.
  void StartEvents();
  bool NextEvents(Bytes& out);
  void ShedUnsentEvents();

  // Misbehaviour (misbehave.cpp).
  // How many packets one write of a flood carries.
  static constexpr std::int64_t kFloodBatch = 1024;
  void StartMisbehaving();
  // A lone header announcing the lying size, flagged encrypted (also on TLS,
  // where the gateway still rounds the size up to the cipher's block).
  Bytes LyingHeader(Header h);
  // Empty fragments under the reply's number, then the reply itself.
  void QueueEmptyFragments(const Header& reply, OutItem item);

  // The write queue (writer.cpp).
  void Queue(OutItem item);
  void WriteNext();
  void OnWritten(const asio::error_code& ec);

  std::shared_ptr<DeviceCore> dev_;
  Strand strand_;
  tcp::socket sock_;
  std::shared_ptr<asio::ssl::context> tlsCtx_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
  bool closed_ = false;
  bool handshaken_ = false;
  // No read is under way: reading is paused.
  bool readParked_ = false;
  std::uint32_t gwMax_ = 0;
  std::shared_ptr<const Cipher> cipher_;
  FrameReader reader_{512};
  Reassembler reasm_;
  std::deque<OutItem> outq_;
  // Sources of floods: each appends its next batch and says whether more
  // follow. Run one after the other, whenever the queue is empty.
  std::deque<std::function<bool(Bytes&)>> producers_;
  // Offered events not yet handed to a write, and whether their producer is
  // queued.
  std::atomic<std::uint32_t> unsentEvents_{0};
  bool eventsRunning_ = false;
  bool writing_ = false;
  std::unique_ptr<asio::steady_timer> kaTimer_;
  std::unique_ptr<asio::steady_timer> closeWatch_;
  bool closeWatching_ = false;
};

}  // namespace relvane::tools::devsim::detail
