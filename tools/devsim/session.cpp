// A session's read side, the handshake it answers and its end, and the
// device's record of which session is current.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include "tools/devsim/session.h"
#include "util/log/log.h"

namespace relvane::tools::devsim::detail {

// Takes the client's part in the TLS handshake, on accepted connections as well as on outgoing
// ones. The session becomes the device's current one only after the handshake succeeds; until then
// the previous session stays in place.
void Session::StartTls(std::shared_ptr<asio::ssl::context> tlsCtx, std::chrono::milliseconds timeout,
                       std::function<void(util::err::Status)> done) {
  // From here sock_ is moved from, and Socket() and WithStream go through tls_ instead.
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(sock_), *tlsCtx);
  tlsCtx_ = std::move(tlsCtx);
  auto timer = std::make_shared<asio::steady_timer>(strand_, timeout);
  auto self = shared_from_this();
  // Closing the socket makes the pending handshake end with an error, so a timeout reaches done
  // through the handshake's own handler.
  timer->async_wait([self](const asio::error_code& ec) {
    if (!ec) self->CloseSocket();
  });
  tls_->async_handshake(asio::ssl::stream_base::client,
                        asio::bind_executor(strand_, [self, timer, done](const asio::error_code& ec) {
                          timer->cancel();
                          if (ec) {
                            self->CloseSocket();
                            if (done) done(util::err::Fail(util::err::Errorf("TLS handshake failed: {}", ec.message())));
                            return;
                          }
                          // Adopt comes before Start: HandshakeAnswered sets the device's flags
                          // only for the current session, so the session must be current before
                          // its first packet is read.
                          self->dev_->Adopt(self);
                          self->Start();
                          if (done) done(util::err::Ok());
                        }));
}

void Session::CloseSocket() {
  asio::error_code ec;
  Socket().shutdown(tcp::socket::shutdown_both, ec);
  Socket().close(ec);
}

void Session::DoRead() {
  if (closed_) return;
  auto room = reader_.Prepare(256);
  WithStream([&](auto& s) {
    s.async_read_some(asio::buffer(room.data(), room.size()),
                      asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec,
                                                                              std::size_t n) { self->OnRead(ec, n); }));
  });
}

void Session::OnRead(const asio::error_code& ec, std::size_t n) {
  if (ec) {
    Finish();
    return;
  }
  reader_.Commit(n);
  // One read may bring several packets or only part of one, so packets are taken until Next has no
  // whole one left. The cipher is fetched on each pass because OnHandshake may set it between two
  // packets.
  for (;;) {
    auto next = reader_.Next(cipher_.get());
    if (!next) {
      util::log::WithField("devID", dev_->opts.id).WithField("err", next.error()).Error("Simulated device drops the link");
      Finish();
      return;
    }
    if (!*next) break;
    HandlePacket(std::move(**next));
    // Handling a packet can end the session, as a close fault in OnHandshake does; no later packet
    // is handled then and no new read starts.
    if (closed_) return;
  }
  if (reader_.Buffered() == 0 && reader_.Capacity() > (64u << 10)) reader_.Shrink(512);
  // Takes effect only once the handshake has been read. readParked_ stays false here, so
  // ResumeReading does not start this device reading again.
  if (handshaken_ && dev_->opts.misbehave.neverRead) {
    WatchForClose();
    return;
  }
  if (dev_->readPaused) {
    readParked_ = true;
    WatchForClose();
    return;
  }
  DoRead();
}

std::size_t Session::Unread() {
  if (closed_) return 0;
  int n = 0;
  // Counts what waits in the kernel's buffer, still encrypted on TLS. Bytes already held by
  // reader_ are not included.
  if (::ioctl(Socket().native_handle(), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

void Session::ResumeReading() {
  // A pause and resume during a pending read leaves readParked_ false and that read simply goes
  // on. Without this check two reads would run on one stream at once.
  if (!readParked_ || closed_ || dev_->readPaused) return;
  readParked_ = false;
  DoRead();
}

void Session::WatchForClose() {
  // Keeps to a single chain of timers, even when reading is paused again before the last one has
  // noticed the resume.
  if (closeWatching_) return;
  if (!closeWatch_) closeWatch_ = std::make_unique<asio::steady_timer>(strand_);
  closeWatching_ = true;
  ArmCloseWatch();
}

void Session::ArmCloseWatch() {
  closeWatch_->expires_after(std::chrono::milliseconds(100));
  closeWatch_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec || self->closed_) return;
    if (!self->readParked_ && !self->dev_->opts.misbehave.neverRead) {
      // Reading again: a read under way tells of the close.
      self->closeWatching_ = false;
      return;
    }
    // The gateway's close moves the connection out of TCP_ESTABLISHED, even while received data is
    // still unread, so this notices it without reading.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(self->Socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        info.tcpi_state != TCP_ESTABLISHED) {
      self->Finish();
      return;
    }
    self->ArmCloseWatch();
  });
}

void Session::OnHandshake(const Request& req, Bytes raw) {
  auto fault = dev_->TakeFault(cmd::kHandshake, false);
  if (fault && fault->close) {
    Finish();
    return;
  }
  auto rec = DecodeHandshake(req.payload);
  gwMax_ = rec.MaxPacketSize;
  // On TLS cipher_ stays null, so OutCipher gives none and packets are not encrypted a second
  // time.
  if (!tls_) cipher_ = MakeCipher(rec.Key);
  handshaken_ = true;
  dev_->HandshakeAnswered(this, rec, std::move(raw));
  // The gateway's record is kept and the handshake counts as done on the device, but no reply,
  // keep-alive or misbehaviour follows.
  if (fault && fault->noReply) return;
  Header h = MakeHeader(dev_->opts.id, cmd::kHandshake, req.header.SequenceNO);
  h.Flag = kFlagResponse;
  h.PayloadSize = kHandshakeSize;
  h.Code = fault && fault->code ? *fault->code : kCodeSuccess;
  h.Command = cmd::kHandshake;
  h.Param1 = dev_->opts.id;
  h.Param2 = dev_->opts.type;
  const Cipher* c = dev_->opts.encryptHandshakeReply ? cipher_.get() : nullptr;
  OutItem item;
  item.parts.push_back(EncodePacket(h, util::record::Encode(dev_->opts.handshake), c));
  ApplyFaultAndQueue(std::move(item), fault, std::chrono::milliseconds(0));
  ++dev_->nHandshakes;
  StartOwnKeepAlive();
  StartMisbehaving();
}

void Session::Finish() {
  if (closed_) return;
  // Set first, so a queued Close and a failing read can both call Finish and only one does the
  // work.
  closed_ = true;
  CloseSocket();
  if (kaTimer_) kaTimer_->cancel();
  if (closeWatch_) closeWatch_->cancel();
  outq_.clear();
  producers_.clear();
  eventsRunning_ = false;
  ShedUnsentEvents();
  dev_->SessionEnded(this);
}

void DeviceCore::Adopt(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> old;
  {
    std::lock_guard lk(mu);
    old = std::move(session);
    session = s;
    handshakeDone = false;
    handshakeAnswered = false;
    s->number = ++sessionsMade;
  }
  ++nSessions;
  cv.notify_all();
  // Called after the lock is released, and Close only posts. By the time the old session finishes,
  // SessionEnded finds another one current and leaves it alone.
  if (old) old->Close();
}

void DeviceCore::SessionEnded(const Session* s) {
  {
    std::lock_guard lk(mu);
    if (session.get() != s) return;
    session.reset();
    handshakeDone = false;
  }
  cv.notify_all();
}

void DeviceCore::HandshakeAnswered(const Session* s, const HandshakeRecord& rec, Bytes raw) {
  {
    std::lock_guard lk(mu);
    gwRecord = rec;
    hsBytes = std::move(raw);
    // A session already replaced still leaves its record and bytes, but does not mark the new
    // session's handshake as done.
    if (session.get() == s) handshakeDone = handshakeAnswered = true;
  }
  cv.notify_all();
}

}  // namespace relvane::tools::devsim::detail
