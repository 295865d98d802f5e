/*
 * Offers packet reads and writes on a device link in two forms, one that blocks and one that
 * reports later. Every send goes through Conn::Send, whose return value tells of a failure to
 * queue and whose callback tells how the write ended. A request that expects a reply also gets a
 * ReplyHandoff in the command queue under its sequence number. The blocking forms sleep until the
 * callback has run, so calling them on the thread that must run it would deadlock. Send failures
 * are wrapped and logged before they are passed on, except for a request whose call had ended.
 */
#include "proto/socket/tcp/tcp.h"

#include <future>
#include <memory>
#include <utility>

#include <asio/post.hpp>

#include "util/log/log.h"

namespace relvane::proto::socket::tcp {

namespace {

using connection::Conn;
using util::err::Error;
using util::err::Fail;
using util::err::Ok;
using util::err::Result;
using util::err::Status;

// Serves packets that could not be queued, so the logged header is the caller's own, without a
// number assigned by the link.
Error Report(const ConnPtr& conn, const packet::SimplePacket& p, const char* msg, const Error& cause) {
  Error e = util::err::Wrap(msg, cause);
  conn->Log().WithField("hdr", p.Header).Error(e.Text());
  return e;
}

// Runs a queueing call and waits for its callback.
Status QueueAndWait(const std::function<Status(std::function<void(Status)>)>& queue) {
  // Shared because std::function needs a copyable callable and a promise can only be moved. The
  // callback may run once only, as setting a promise twice throws.
  auto done = std::make_shared<std::promise<Status>>();
  auto fut = done->get_future();
  // A refused call returns its error here; waiting on the future would then rely on a callback
  // that has no write to report.
  if (auto st = queue([done](Status st) { done->set_value(std::move(st)); }); !st) return st;
  return fut.get();
}

}  // namespace

Result<packet::SimplePacket> DefaultTCPHandler::ReceivePacket(const ConnPtr& conn, std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<Result<packet::SimplePacket>>>();
  auto fut = done->get_future();
  QueueReceivePacket(conn, timeout, [done](Result<packet::SimplePacket> r) { done->set_value(std::move(r)); });
  return fut.get();
}

void DefaultTCPHandler::QueueReceivePacket(const ConnPtr& conn, std::chrono::milliseconds timeout,
                                           std::function<void(Result<packet::SimplePacket>)> done) {
  // The reader decrypts with the link's cipher; a link the table does not
  // know has none that could be trusted, so it is not read at all.
  if (auto c = connHandler_.GetCryptor(conn); !c) {
    Error e = util::err::Wrap("Cannot get cryptor", c.error());
    conn->Log().Error(e.Text());
    // Posted, not called, so done never runs inside this call, where the caller might still hold a
    // lock that done needs.
    asio::post(conn->GetStrand(), [done = std::move(done), e = std::move(e)] { done(Fail(e)); });
    return;
  }
  conn->ReceiveOne(timeout, std::move(done));
}

Result<socket::queue::ReplyHandoffPtr> DefaultTCPHandler::QueueAsyncPacket(const ConnPtr& conn,
                                                                             const packet::SimplePacket& packet,
                                                                             util::thread::CallTurnPtr turn) {
  auto handoff = std::make_shared<socket::queue::ReplyHandoff>();
  auto hdr = packet.Header;
  // The number is known only once the link assigns it, so the waiter is registered from a
  // callback. Both callbacks hold conn and the hand-off, which keeps them alive until the write
  // has ended.
  auto st = conn->Send(
      packet, Conn::SendKind::Async,
      [conn, handoff](std::uint16_t seq) {
        // Registered before any byte is written, so even an immediate reply
        // finds its waiter. A refused registration is not acted on: that
        // request then waits for its time-out.
        handoff->seq = seq;
        (void)socket::queue::Add(conn, seq, handoff);
      },
      [conn, handoff, hdr](Status st, std::uint16_t seq) {
        if (!st) {
          // No reply can follow a failed send, so the entry goes before the waiter is told. After
          // a good send it stays, and removing it is up to the waiter.
          socket::queue::Delete(conn, seq);
          if (Conn::UnwrittenBy(st.error()) != util::thread::CallEnd::kNone) {
            // Not written because its call had ended: no fault of the link.
            handoff->SetSent(Fail(st.error()));
            return;
          }
          // Captures are const in this lambda, so a copy of the header takes the assigned number;
          // the log then names the number really used.
          auto h = hdr;
          h.SequenceNO = seq;
          Error e = util::err::Wrap("Cannot send the async packet", st.error());
          conn->Log().WithField("hdr", h).Error(e.Text());
          handoff->SetSent(Fail(e));
          return;
        }
        // The reply may already lie in the hand-off by now, since the receive loop does not wait
        // for this report.
        handoff->SetSent(Ok());
      },
      turn);
  if (!st) return Fail(Report(conn, packet, "Cannot send the async packet", st.error()));
  return handoff;
}

Result<socket::queue::ReplyHandoffPtr> DefaultTCPHandler::SendAsyncPacket(const ConnPtr& conn,
                                                                            const packet::SimplePacket& packet) {
  // Without a turn the request belongs to no call whose end could drop it unwritten.
  auto h = QueueAsyncPacket(conn, packet, nullptr);
  if (!h) return h;
  // Passed on as it is: the write callback has wrapped and logged this error already.
  if (auto st = (*h)->WaitSent(); !st) return Fail(st.error());
  return h;
}

Status DefaultTCPHandler::QueueSyncPacket(const ConnPtr& conn, const packet::SimplePacket& packet,
                                          std::function<void(Status)> done) {
  auto hdr = packet.Header;
  // No registration callback, so nothing enters the command queue and a reply to this number would
  // find no waiter.
  auto st = conn->Send(packet, Conn::SendKind::Sync, nullptr,
                       [conn, hdr, done = std::move(done)](Status st, std::uint16_t seq) {
                         if (!st) {
                           auto h = hdr;
                           h.SequenceNO = seq;
                           Error e = util::err::Wrap("Cannot send the sync packet", st.error());
                           conn->Log().WithField("hdr", h).Error(e.Text());
                           if (done) done(Fail(e));
                           return;
                         }
                         if (done) done(Ok());
                       });
  // done is not called from here; a caller must treat the returned error as the only report.
  if (!st) return Fail(Report(conn, packet, "Cannot send the sync packet", st.error()));
  return Ok();
}

Result<std::uint16_t> DefaultTCPHandler::SendSyncPacket(const ConnPtr& conn, const packet::SimplePacket& packet) {
  auto hdr = packet.Header;
  auto done = std::make_shared<std::promise<std::pair<Status, std::uint16_t>>>();
  auto fut = done->get_future();
  // Uses its own promise instead of QueueSyncPacket, whose callback passes on the status but not
  // the number needed here.
  auto st = conn->Send(packet, Conn::SendKind::Sync, nullptr, [done](Status st, std::uint16_t seq) {
    done->set_value({std::move(st), seq});
  });
  if (!st) return Fail(Report(conn, packet, "Cannot send the sync packet", st.error()));
  auto [res, seq] = fut.get();
  if (!res) {
    hdr.SequenceNO = seq;
    Error e = util::err::Wrap("Cannot send the sync packet", res.error());
    conn->Log().WithField("hdr", hdr).Error(e.Text());
    return Fail(e);
  }
  return seq;
}

Status DefaultTCPHandler::QueueRespPacket(const ConnPtr& conn, const packet::SimplePacket& packet,
                                          std::function<void(Status)> done) {
  auto hdr = packet.Header;
  // The assigned-number argument is ignored: a response goes out under the number already in its
  // header, so hdr is right for the log as it stands.
  auto st = conn->Send(packet, Conn::SendKind::Resp, nullptr,
                       [conn, hdr, done = std::move(done)](Status st, std::uint16_t) {
                         if (!st) {
                           Error e = util::err::Wrap("Cannot send the response packet", st.error());
                           conn->Log().WithField("hdr", hdr).Error(e.Text());
                           if (done) done(Fail(e));
                           return;
                         }
                         if (done) done(Ok());
                       });
  if (!st) return Fail(Report(conn, packet, "Cannot send the resp packet", st.error()));
  return Ok();
}

Status DefaultTCPHandler::SendRespPacket(const ConnPtr& conn, const packet::SimplePacket& packet) {
  // Capturing by reference is fine because QueueAndWait calls the lambda before it returns, while
  // conn and packet still exist. Errors come back already wrapped.
  return QueueAndWait([&](std::function<void(Status)> done) { return QueueRespPacket(conn, packet, std::move(done)); });
}

TCPHandler& GetTCPHandler() {
  // Built at the first call; the language runs this initialisation once even if several threads
  // arrive together.
  static auto* handler = new DefaultTCPHandler(connection::GetConnectionHandler());  // lives for the process
  return *handler;
}

}  // namespace relvane::proto::socket::tcp
