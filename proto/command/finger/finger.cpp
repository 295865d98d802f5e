/*
 * Scans a finger, verifies one against stored templates and fetches the fingerprint image, each as
 * one request through the async handler. Scan and Verify use Handle and its single reply, while
 * GetImage uses HandleData, since it needs the joined pixel bytes as well as the first packet's
 * header, which holds the image's sides. Failures are wrapped with the command's context and
 * logged once before they are returned.
 */
#include "proto/command/finger/finger.h"

#include <algorithm>

#include "proto/command/timeouts.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/settings/settings.h"
#include "util/log/log.h"

namespace relvane::proto::command::finger {

using packet::Payload;
using packet::SimplePacket;
using util::err::Fail;
using util::err::Result;
using util::err::Status;
namespace cmd = packet::cmd;

namespace {

// Time limit for Scan, which waits for a finger; Verify and GetImage use CmdTimeout().
std::int64_t InputTimeout() { return settings::GetTimeoutConfig().InputCmdTimeout; }

util::err::Error Logged(const Conn& conn, util::err::Error e) {
  conn->Log().Failure(e);
  return e;
}

}  // namespace

namespace request {

SimplePacket Scan(std::uint32_t id, std::uint32_t qualityThreshold, std::uint32_t templateFormat) {
  return SimplePacket::New(id, 0, cmd::VL2_CMD_SCAN_FINGERPRINT, qualityThreshold, templateFormat);
}

SimplePacket Verify(std::uint32_t id, const data::VL2Fingerprint& finger) {
  // Only the two template slots are sent, 2 * 384 = 768 bytes with their zero padding. The index,
  // the duress flag and the reserved bytes of the record stay behind.
  util::conv::ByteWriter w(data::VL2Fingerprint::kTemplates * data::VL2Fingerprint::kTemplateSize);
  for (const auto& slot : finger.Data) w.Array(slot);
  return SimplePacket::New(id, 0, cmd::VL2_CMD_VERIFY_FINGERPRINT, 0, 0, Payload(w.Take()));
}

SimplePacket GetImage(std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_GET_FINGERPRINT_IMAGE, 0, 0); }

}  // namespace request

Result<Image> DecodeImage(const exchange::DataReply& reply) {
  Image image;
  // Without packets both sides stay at their defaults, as front() on an empty list would be
  // undefined.
  if (!reply.Packets.empty()) {
    image.Width = reply.Packets.front().Header.Param1;
    image.Height = reply.Packets.front().Header.Param2;
  }
  // Two 32-bit sides: their product fits 64 bits.
  const std::uint64_t pixels = std::uint64_t{image.Width} * image.Height;
  // One byte is expected per pixel: 300 x 400 needs 120000 bytes, and 119999 fail. This check must
  // come before the copy below, which would otherwise read past the end. Bytes beyond the product
  // are dropped.
  if (reply.Data.size() < pixels)
    return Fail(util::err::Errorf("Too short image data: {} bytes for {} x {}", reply.Data.size(), image.Width,
                                  image.Height));
  image.Pixels.assign(reply.Data.begin(), reply.Data.begin() + static_cast<std::ptrdiff_t>(pixels));
  return image;
}

Result<ScanResult> DefaultFingerHandler::Scan(const Conn& conn, std::uint32_t id, std::uint32_t qualityThreshold,
                                              std::uint32_t templateFormat) {
  auto reply = asyncHandler_.Handle(conn, request::Scan(id, qualityThreshold, templateFormat), InputTimeout());
  if (!reply) return Fail(Logged(conn, util::err::Wrap("Cannot scan fingerprint", reply.error())));
  const auto data = reply->Data();
  // The bytes are copied into the result because the reply ends with this function; the first
  // header parameter goes with them.
  return ScanResult{util::conv::Bytes(data.begin(), data.end()), reply->Header.Param1};
}

Status DefaultFingerHandler::Verify(const Conn& conn, std::uint32_t id, const data::VL2Fingerprint& finger) {
  // The outcome is carried by the exchange alone: any reply without an error counts as success,
  // and its content is not read.
  auto reply = asyncHandler_.Handle(conn, request::Verify(id, finger), CmdTimeout());
  if (!reply) return Fail(Logged(conn, util::err::Wrap("Cannot verify fingerprint", reply.error())));
  return {};
}

Result<Image> DefaultFingerHandler::GetImage(const Conn& conn, std::uint32_t id) {
  auto reply = asyncHandler_.HandleData(conn, request::GetImage(id), CmdTimeout());
  if (!reply) return Fail(Logged(conn, util::err::Wrap("Cannot get fingerprint image", reply.error())));
  auto image = DecodeImage(*reply);
  // Uses the same context as a failed exchange, so the inner message tells a short image from a
  // transport error.
  if (!image) return Fail(Logged(conn, util::err::Wrap("Cannot get fingerprint image", image.error())));
  return image;
}

FingerHandler& GetFingerHandler() {
  // Built on first use and never deleted, so the reference holds until the process ends.
  static DefaultFingerHandler* handler = new DefaultFingerHandler(command::exchange::GetAsyncCmdHandler());
  return *handler;
}

}  // namespace relvane::proto::command::finger
