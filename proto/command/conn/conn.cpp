/*
 * Builds and sends the connection-level commands: the handshake, keep-alives, and setting or
 * deleting a device's root CA. The Make functions only build packets. The Start methods run an
 * exchange and report through a callback or a PendingCommand, and the blocking and multi-device
 * methods are built on them, so the TLS checks and error handling stay in one place. Keep-alives
 * go straight to the packet handler, and nothing here waits for their answer.
 */
#include "proto/command/conn/conn.h"

#include <chrono>
#include <ctime>
#include <future>
#include <utility>

#include "proto/command/timeouts.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/settings/settings.h"
#include "proto/socket/limits.h"
#include "util/log/log.h"

namespace relvane::proto::command::conn {

namespace {

using packet::Payload;
using packet::cmd::Command;
using util::err::Error;
using util::err::Fail;
using util::err::Ok;
using util::err::Result;
using util::err::Status;

// Keeps the low 32 bits of the seconds since the epoch, so the value wraps to 0 after 4294967295.
std::uint32_t UnixNow() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs.count()));
}

// Turns the reply into a status; a failure is wrapped and logged with the method mask, and the
// reply packet itself is dropped.
Status SetRootCAResult(const ConnPtr& conn, Result<SimplePacket> r) {
  if (!r) {
    Error e = util::err::Wrap("Cannot set root CA", r.error());
    conn->Log().WithField("methodMask", kRootCAMethodMask).Failure(e);
    return Fail(e);
  }
  return Ok();
}

}  // namespace

// The device ID is 0 because the caller learns it only from the reply to this request.
SimplePacket MakeHandshakeRequest(const VL2Handshake& own) {
  return SimplePacket::New(0, 0, Command::VL2_CMD_HANDSHAKE, 0, 0, Payload(util::record::Encode(own)));
}

SimplePacket MakeKeepAliveRequest(std::uint32_t deviceID) {
  return SimplePacket::New(deviceID, 0, Command::VL2_CMD_KEEP_ALIVE, UnixNow(), 0);
}

// Carries the caller's seqNO with the response flag set, so the device can match it to its own
// request.
SimplePacket MakeKeepAliveResponse(std::uint32_t deviceID, std::uint16_t seqNO) {
  auto p = SimplePacket::New(deviceID, 0, Command::VL2_CMD_KEEP_ALIVE, UnixNow(), 0);
  p.Header.Flag = packet::kFlagResponse;
  p.Header.SequenceNO = seqNO;
  return p;
}

// A null or empty certificate gives a request with an empty payload; otherwise the payload takes
// over the shared pointer.
SimplePacket MakeSetRootCARequest(std::uint32_t deviceID, std::shared_ptr<const util::conv::Bytes> cert) {
  Payload payload;
  if (cert && !cert->empty()) payload = Payload(std::move(cert));
  return SimplePacket::New(deviceID, 0, Command::VL2_CMD_SET_ROOT_CA, kRootCAMethodMask, 0, std::move(payload));
}

SimplePacket MakeDelRootCARequest(std::uint32_t deviceID) {
  return SimplePacket::New(deviceID, 0, Command::VL2_CMD_DEL_ROOT_CA_CERT, 0, 0);
}

// Blocks until the callback fulfils the promise, so it must not run on a thread that callback
// depends on. The promise is shared because it cannot be copied, and the callback has to keep it
// alive. A second call of the callback would make set_value throw.
Result<HandshakeResult> DefaultConnHandler::Handshake(const ConnPtr& conn, const VL2Handshake& own) {
  auto done = std::make_shared<std::promise<Result<HandshakeResult>>>();
  auto fut = done->get_future();
  StartHandshake(conn, own, [done](Result<HandshakeResult> r) { done->set_value(std::move(r)); });
  return fut.get();
}

void DefaultConnHandler::StartHandshake(const ConnPtr& conn, const VL2Handshake& own, OnHandshake done) {
  auto timeout = socket::HandshakeTimeout().count();
  syncHandler_.Start(conn, MakeHandshakeRequest(own), timeout,
                     [conn, done = std::move(done)](Result<SimplePacket> r) {
                       if (!r) {
                         Error e = util::err::Wrap("Cannot handshake", r.error());
                         conn->Log().Failure(e);
                         done(Fail(e));
                         return;
                       }
                       HandshakeResult out;
                       // A payload that does not decode is no failure: Handshake keeps its default
                       // value, while the ID and type still come from the header's parameters.
                       if (auto hs = util::record::Decode<VL2Handshake>(r->Data())) out.Handshake = *hs;
                       out.Info.ID = r->Header.Param1;
                       out.Info.Type = static_cast<decltype(out.Info.Type)>(r->Header.Param2);
                       done(std::move(out));
                     });
}

Status DefaultConnHandler::SendKeepAlive(const ConnPtr& conn, std::uint32_t deviceID) {
  return packetHandler_.SendSyncPacket(conn, MakeKeepAliveRequest(deviceID));
}

Status DefaultConnHandler::SendKeepAliveResponse(const ConnPtr& conn, std::uint32_t deviceID, std::uint16_t seqNO) {
  return packetHandler_.SendRespPacket(conn, MakeKeepAliveResponse(deviceID, seqNO));
}

// On a TLS connection nothing is sent and the command is ready at once with Ok, so callers see
// success with only a warning in the log.
multi::PendingCommand DefaultConnHandler::StartSetRootCA(const ConnPtr& conn, std::uint32_t deviceID,
                                                         std::shared_ptr<const util::conv::Bytes> cert) {
  if (conn->IsTLS()) {
    conn->Log().Warn("Cannot set CA for a TLS connection");
    return multi::PendingCommand::Ready(Ok());
  }
  // The callback holds its own reference to the connection, which it needs for logging when the
  // exchange fails.
  return multi::StartExchange(asyncHandler_, conn, MakeSetRootCARequest(deviceID, std::move(cert)), CmdTimeout(),
                              [conn](Result<SimplePacket> r) { return SetRootCAResult(conn, std::move(r)); });
}

// The mirror of StartSetRootCA: here a connection without TLS is the one skipped with a warning
// and Ok.
multi::PendingCommand DefaultConnHandler::StartDelRootCA(const ConnPtr& conn, std::uint32_t deviceID) {
  if (!conn->IsTLS()) {
    conn->Log().Warn("Cannot delete CA from a TCP connection");
    return multi::PendingCommand::Ready(Ok());
  }
  return multi::StartExchange(asyncHandler_, conn, MakeDelRootCARequest(deviceID), CmdTimeout(), exchange::ReplyOk);
}

Status DefaultConnHandler::SetRootCA(const ConnPtr& conn, std::uint32_t deviceID,
                                     std::shared_ptr<const util::conv::Bytes> cert) {
  return StartSetRootCA(conn, deviceID, std::move(cert)).Wait();
}

Status DefaultConnHandler::DelRootCA(const ConnPtr& conn, std::uint32_t deviceID) {
  return StartDelRootCA(conn, deviceID).Wait();
}

std::vector<err::DeviceError> DefaultConnHandler::SetRootCAMulti(const multi::ConnMap& conns,
                                                                 std::shared_ptr<const util::conv::Bytes> cert) {
  // Each call copies the shared pointer, so one certificate buffer serves every device; moving it
  // would leave later devices with an empty payload.
  return multi::FanOut(conns, [&](const ConnPtr& conn, std::uint32_t id) { return StartSetRootCA(conn, id, cert); });
}

std::vector<err::DeviceError> DefaultConnHandler::DelRootCAMulti(const multi::ConnMap& conns) {
  return multi::FanOut(conns, [this](const ConnPtr& conn, std::uint32_t id) { return StartDelRootCA(conn, id); });
}

DefaultConnHandler& GetConnHandler() {
  // Built once, on the first call, and never deleted, so the handler stays usable while other
  // static objects are destroyed at exit.
  static auto* h = new DefaultConnHandler(exchange::GetCmdPacketHandler(), exchange::GetSyncCmdHandler(),
                                          exchange::GetAsyncCmdHandler());
  return *h;
}

}  // namespace relvane::proto::command::conn
