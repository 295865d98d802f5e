#pragma once

#include <cstdint>

#include "proto/command/exchange/exchange.h"
#include "proto/command/finger/data/finger.h"
#include "proto/packet/packet.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

// The fingerprint commands of a device: scan a finger on its sensor, verify
// a finger's templates, and fetch the sensor's last image. The gateway never
// looks inside a template or an image.
namespace relvane::proto::command::finger {

using Conn = socket::connection::ConnPtr;

// A scanned template and the quality the device gave it.
struct ScanResult {
  util::conv::Bytes Template;
  std::uint32_t Quality = 0;
};

// A grey image: Width x Height pixels, one byte each, rows of exactly Width
// bytes, the top row first.
struct Image {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  util::conv::Bytes Pixels;  // Width * Height bytes
};

class FingerHandler {
 public:
  virtual ~FingerHandler() = default;
  // "Cannot get fingerprint image: ..."
  virtual util::err::Result<Image> GetImage(const Conn& conn, std::uint32_t deviceID) = 0;
  // Waits for a finger on the sensor: "Cannot scan fingerprint: ...". The
  // threshold and format go to the device as given.
  virtual util::err::Result<ScanResult> Scan(const Conn& conn, std::uint32_t deviceID, std::uint32_t qualityThreshold,
                                             std::uint32_t templateFormat) = 0;
  // The device's verdict: "Cannot verify fingerprint: ..." when it refuses.
  virtual util::err::Status Verify(const Conn& conn, std::uint32_t deviceID, const data::VL2Fingerprint& finger) = 0;
};

// The request packets, built as the device expects them.
namespace request {
packet::SimplePacket Scan(std::uint32_t deviceID, std::uint32_t qualityThreshold, std::uint32_t templateFormat);
// The two template slots of the finger, 768 bytes; index and flag stay home.
packet::SimplePacket Verify(std::uint32_t deviceID, const data::VL2Fingerprint& finger);
packet::SimplePacket GetImage(std::uint32_t deviceID);
}  // namespace request

// The image of the joined reply: its size from the first packet's
// parameters, its pixels the first Width x Height bytes of the data. Data
// shorter than the image fails ("Too short image data: <n> bytes for <w> x
// <h>"), the size computed in 64 bits.
util::err::Result<Image> DecodeImage(const exchange::DataReply& reply);

class DefaultFingerHandler final : public FingerHandler {
 public:
  explicit DefaultFingerHandler(exchange::AsyncCmdHandler& asyncHandler) : asyncHandler_(asyncHandler) {}

  util::err::Result<Image> GetImage(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Result<ScanResult> Scan(const Conn& conn, std::uint32_t deviceID, std::uint32_t qualityThreshold,
                                     std::uint32_t templateFormat) override;
  util::err::Status Verify(const Conn& conn, std::uint32_t deviceID, const data::VL2Fingerprint& finger) override;

 private:
  exchange::AsyncCmdHandler& asyncHandler_;
};

// The process-wide handler, wired to the process-wide exchange.
FingerHandler& GetFingerHandler();

}  // namespace relvane::proto::command::finger
