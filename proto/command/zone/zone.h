#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/command/exchange/exchange.h"
#include "proto/command/zone/kinds.h"
#include "proto/socket/connection/conn.h"
#include "util/err/error.h"

// The zone commands of every kind, through one object. Each operation takes
// the kind's row (kinds.h) and builds the request form of the kind's
// command; AddZones and GetZones turn a kind's records into the payload and
// back. Every request goes out with the command time-out.
namespace relvane::proto::command::zone {

using Conn = socket::connection::ConnPtr;
using Ids = std::span<const std::uint32_t>;

class ZoneHandler {
 public:
  virtual ~ZoneHandler() = default;

  // `count` zone images back to back in one request; the exchange's error
  // unchanged.
  virtual util::err::Status Add(const Conn& conn, std::uint32_t deviceID, const Kind& kind, std::size_t count,
                                util::conv::Bytes images) = 0;
  // Every zone of the kind, as the joined reply payload; a failed exchange
  // is wrapped with the kind's cannotGet text and logged.
  virtual util::err::Result<util::conv::Bytes> Get(const Conn& conn, std::uint32_t deviceID, const Kind& kind) = 0;
  // An empty list goes out as a request naming no zone, never as DeleteAll.
  virtual util::err::Status Delete(const Conn& conn, std::uint32_t deviceID, const Kind& kind, Ids zoneIDs) = 0;
  virtual util::err::Status DeleteAll(const Conn& conn, std::uint32_t deviceID, const Kind& kind) = 0;
  // The access records of the users in one zone (anti-passback kinds); an
  // empty list names no user, never all of them.
  virtual util::err::Status Clear(const Conn& conn, std::uint32_t deviceID, const Kind& kind, std::uint32_t zoneID,
                                  const std::vector<std::string>& userIDs) = 0;
  virtual util::err::Status ClearAll(const Conn& conn, std::uint32_t deviceID, const Kind& kind,
                                     std::uint32_t zoneID) = 0;
  virtual util::err::Status SetAlarm(const Conn& conn, std::uint32_t deviceID, const Kind& kind, Ids zoneIDs,
                                     bool alarmed) = 0;
  // Arms or disarms intrusion alarm zones.
  virtual util::err::Status SetIntrusionArm(const Conn& conn, std::uint32_t deviceID, Ids zoneIDs, bool armed) = 0;
  // The status of zones of one kind; nothing when the reply is not whole
  // status records.
  virtual util::err::Result<std::vector<data::VL2ZoneStatus>> GetStatus(const Conn& conn, std::uint32_t deviceID,
                                                                        data::ZoneType type, Ids zoneIDs) = 0;
};

// The requests, as the device expects them.
namespace request {
packet::SimplePacket Add(std::uint32_t deviceID, const Kind& kind, std::size_t count, util::conv::Bytes images);
packet::SimplePacket Get(std::uint32_t deviceID, const Kind& kind);
packet::SimplePacket Delete(std::uint32_t deviceID, const Kind& kind, Ids zoneIDs);
packet::SimplePacket DeleteAll(std::uint32_t deviceID, const Kind& kind);
// One 32-byte field per user id, trimmed and cut or zero-filled.
packet::SimplePacket Clear(std::uint32_t deviceID, const Kind& kind, std::uint32_t zoneID,
                           const std::vector<std::string>& userIDs);
packet::SimplePacket ClearAll(std::uint32_t deviceID, const Kind& kind, std::uint32_t zoneID);
packet::SimplePacket SetAlarm(std::uint32_t deviceID, const Kind& kind, Ids zoneIDs, bool alarmed);
packet::SimplePacket SetArm(std::uint32_t deviceID, Ids zoneIDs, bool armed);
packet::SimplePacket GetStatus(std::uint32_t deviceID, data::ZoneType type, Ids zoneIDs);
}  // namespace request

class DefaultZoneHandler final : public ZoneHandler {
 public:
  explicit DefaultZoneHandler(exchange::AsyncCmdHandler& asyncHandler) : asyncHandler_(asyncHandler) {}

  util::err::Status Add(const Conn& conn, std::uint32_t deviceID, const Kind& kind, std::size_t count,
                        util::conv::Bytes images) override;
  util::err::Result<util::conv::Bytes> Get(const Conn& conn, std::uint32_t deviceID, const Kind& kind) override;
  util::err::Status Delete(const Conn& conn, std::uint32_t deviceID, const Kind& kind, Ids zoneIDs) override;
  util::err::Status DeleteAll(const Conn& conn, std::uint32_t deviceID, const Kind& kind) override;
  util::err::Status Clear(const Conn& conn, std::uint32_t deviceID, const Kind& kind, std::uint32_t zoneID,
                          const std::vector<std::string>& userIDs) override;
  util::err::Status ClearAll(const Conn& conn, std::uint32_t deviceID, const Kind& kind,
                             std::uint32_t zoneID) override;
  util::err::Status SetAlarm(const Conn& conn, std::uint32_t deviceID, const Kind& kind, Ids zoneIDs,
                             bool alarmed) override;
  util::err::Status SetIntrusionArm(const Conn& conn, std::uint32_t deviceID, Ids zoneIDs, bool armed) override;
  util::err::Result<std::vector<data::VL2ZoneStatus>> GetStatus(const Conn& conn, std::uint32_t deviceID,
                                                                data::ZoneType type, Ids zoneIDs) override;

 private:
  exchange::AsyncCmdHandler& asyncHandler_;
};

// The process-wide handler, wired to the process-wide exchange.
ZoneHandler& GetZoneHandler();

// Adds zones of the kind of Z in one request.
template <typename Z>
util::err::Status AddZones(ZoneHandler& h, const Conn& conn, std::uint32_t deviceID, std::span<const Z> zones) {
  return h.Add(conn, deviceID, KindOf<Z>::kKind, zones.size(), WriteZones(zones));
}

// Every zone of the kind of Z on the device. A reply that breaks off inside
// a zone fails whole, logged on the connection's entry.
template <typename Z>
util::err::Result<std::vector<Z>> GetZones(ZoneHandler& h, const Conn& conn, std::uint32_t deviceID) {
  const Kind& kind = KindOf<Z>::kKind;
  auto payload = h.Get(conn, deviceID, kind);
  if (!payload) return std::unexpected(payload.error());
  auto zones = ReadZones<Z>(*payload);
  if (!zones) {
    conn->Log().Failure(zones.error());
    return zones;
  }
  conn->Log().Debug(fmt::format("{}: {}", kind.listLog, zones->size()));
  return zones;
}

}  // namespace relvane::proto::command::zone
