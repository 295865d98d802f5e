#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "proto/command/exchange/exchange.h"
#include "proto/command/face/data/face.h"
#include "proto/command/multi/multi.h"
#include "proto/err/err.h"
#include "proto/packet/packet.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

// The face commands of a device: scan a face (classic or extended record,
// the caller chooses by the device's capability), normalise a face image,
// extract a template from one, and add, read and delete the device's face
// authentication groups (the changes also on many devices at once).
namespace relvane::proto::command::face {

using Conn = socket::connection::ConnPtr;
using ConnTable = multi::ConnMap;
using DeviceErrors = std::vector<err::DeviceError>;
using AuthGroups = std::vector<data::VL2AuthGroup>;
using GroupIDs = std::vector<std::uint32_t>;

class FaceHandler {
 public:
  virtual ~FaceHandler() = default;

  // The group changes return the exchange's error as it is.
  virtual util::err::Status AddAuthGroup(const Conn& conn, std::uint32_t deviceID, const AuthGroups& groups) = 0;
  virtual DeviceErrors AddAuthGroupMulti(const ConnTable& conns, const AuthGroups& groups) = 0;
  virtual util::err::Status DeleteAllAuthGroup(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual DeviceErrors DeleteAllAuthGroupMulti(const ConnTable& conns) = 0;
  // An empty list deletes nothing: it goes out as a list of no entries.
  virtual util::err::Status DeleteAuthGroup(const Conn& conn, std::uint32_t deviceID, const GroupIDs& ids) = 0;
  virtual DeviceErrors DeleteAuthGroupMulti(const ConnTable& conns, const GroupIDs& ids) = 0;
  // The device's reply bytes: "Cannot extract face template: ..."
  virtual util::err::Result<util::conv::Bytes> Extract(const Conn& conn, std::uint32_t deviceID,
                                                       const packet::Payload& image, bool isWarped) = 0;
  // "Cannot get auth group: ...", "Invalid auth group: unexpected EOF".
  virtual util::err::Result<AuthGroups> GetAuthGroup(const Conn& conn, std::uint32_t deviceID) = 0;
  // The warped image: "Cannot normalize the unwrapped jpeg image: ..."
  virtual util::err::Result<util::conv::Bytes> Normalize(const Conn& conn, std::uint32_t deviceID,
                                                         const packet::Payload& image) = 0;
  // Waits for a face: "Cannot scan face: ...", "Invalid face data: ...".
  virtual util::err::Result<std::unique_ptr<data::VL2Face>> Scan(const Conn& conn, std::uint32_t deviceID,
                                                                 std::uint8_t enrollThreshold) = 0;
  // The same for extended faces: "Cannot scan face R8: ...", "Invalid face R8 data: ...".
  virtual util::err::Result<std::unique_ptr<data::VL2FaceEx>> ScanEx(const Conn& conn, std::uint32_t deviceID,
                                                                     std::uint8_t enrollThreshold) = 0;
};

// The request packets, built as the device expects them.
namespace request {
packet::SimplePacket Scan(std::uint32_t deviceID, std::uint8_t enrollThreshold);
packet::SimplePacket Normalize(std::uint32_t deviceID, const packet::Payload& image);
packet::SimplePacket Extract(std::uint32_t deviceID, const packet::Payload& image, bool isWarped);
packet::SimplePacket GetAuthGroup(std::uint32_t deviceID);
packet::SimplePacket AddAuthGroup(std::uint32_t deviceID, const AuthGroups& groups);
// With a list (also an empty one) the groups to delete; without (nullptr)
// the delete-all form.
packet::SimplePacket DeleteAuthGroup(std::uint32_t deviceID, const GroupIDs* ids);
}  // namespace request

// The reply decoders: a record from the start of the joined payload (bytes
// after it ignored), and consecutive groups (a partial last one fails).
util::err::Result<std::unique_ptr<data::VL2Face>> DecodeFace(util::conv::ByteSpan payload);
util::err::Result<std::unique_ptr<data::VL2FaceEx>> DecodeFaceEx(util::conv::ByteSpan payload);
util::err::Result<AuthGroups> DecodeAuthGroups(util::conv::ByteSpan payload);

class DefaultFaceHandler final : public FaceHandler {
 public:
  explicit DefaultFaceHandler(exchange::AsyncCmdHandler& asyncHandler) : asyncHandler_(asyncHandler) {}

  util::err::Status AddAuthGroup(const Conn& conn, std::uint32_t deviceID, const AuthGroups& groups) override;
  DeviceErrors AddAuthGroupMulti(const ConnTable& conns, const AuthGroups& groups) override;
  util::err::Status DeleteAllAuthGroup(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors DeleteAllAuthGroupMulti(const ConnTable& conns) override;
  util::err::Status DeleteAuthGroup(const Conn& conn, std::uint32_t deviceID, const GroupIDs& ids) override;
  DeviceErrors DeleteAuthGroupMulti(const ConnTable& conns, const GroupIDs& ids) override;
  util::err::Result<util::conv::Bytes> Extract(const Conn& conn, std::uint32_t deviceID,
                                               const packet::Payload& image, bool isWarped) override;
  util::err::Result<AuthGroups> GetAuthGroup(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Result<util::conv::Bytes> Normalize(const Conn& conn, std::uint32_t deviceID,
                                                 const packet::Payload& image) override;
  util::err::Result<std::unique_ptr<data::VL2Face>> Scan(const Conn& conn, std::uint32_t deviceID,
                                                         std::uint8_t enrollThreshold) override;
  util::err::Result<std::unique_ptr<data::VL2FaceEx>> ScanEx(const Conn& conn, std::uint32_t deviceID,
                                                             std::uint8_t enrollThreshold) override;

 private:
  // Sends a request and returns the joined reply payload, or the failure
  // wrapped in `context` and logged.
  util::err::Result<util::conv::Bytes> Data(const Conn& conn, const packet::SimplePacket& req,
                                            std::int64_t timeoutMs, const char* context);
  exchange::AsyncCmdHandler& asyncHandler_;
};

// The process-wide handler, wired to the process-wide exchange.
FaceHandler& GetFaceHandler();

}  // namespace relvane::proto::command::face
