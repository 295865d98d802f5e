#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/command/door/data/door.h"
#include "proto/command/exchange/exchange.h"
#include "proto/socket/connection/conn.h"
#include "util/err/error.h"

// The doors one device controls: their records, live status, and the lock,
// unlock, release and alarm commands on a list of doors. Every operation is
// one request to one device.
namespace relvane::proto::command::door {

using Conn = socket::connection::ConnPtr;
using Ids = std::span<const std::uint32_t>;

class DoorHandler {
 public:
  virtual ~DoorHandler() = default;

  virtual util::err::Status Add(const Conn& conn, std::uint32_t deviceID, std::span<const data::VL2Door> doors) = 0;
  // An empty list goes out as a delete of no door, never as DeleteAll.
  virtual util::err::Status Delete(const Conn& conn, std::uint32_t deviceID, Ids doorIDs) = 0;
  virtual util::err::Status DeleteAll(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Result<std::vector<data::VL2Door>> Get(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Result<std::vector<data::VL2DoorStatus>> GetStatus(const Conn& conn, std::uint32_t deviceID) = 0;
  // The flag byte travels in the request's Code, unchecked.
  virtual util::err::Status Lock(const Conn& conn, std::uint32_t deviceID, Ids doorIDs, std::uint8_t flag) = 0;
  virtual util::err::Status Release(const Conn& conn, std::uint32_t deviceID, Ids doorIDs, std::uint8_t flag) = 0;
  virtual util::err::Status SetAlarm(const Conn& conn, std::uint32_t deviceID, Ids doorIDs, std::uint8_t flag) = 0;
  virtual util::err::Status Unlock(const Conn& conn, std::uint32_t deviceID, Ids doorIDs, std::uint8_t flag) = 0;
};

// The request packets, built as the device expects them.
namespace request {
packet::SimplePacket Add(std::uint32_t deviceID, std::span<const data::VL2Door> doors);
packet::SimplePacket Get(std::uint32_t deviceID);
packet::SimplePacket GetStatus(std::uint32_t deviceID);
packet::SimplePacket Delete(std::uint32_t deviceID, Ids doorIDs);
packet::SimplePacket DeleteAll(std::uint32_t deviceID);
// Lock, unlock, release and alarm: one of their commands with the flag byte.
packet::SimplePacket Doors(std::uint32_t deviceID, packet::cmd::Command cmd, Ids doorIDs,
                           std::uint8_t flag);
}  // namespace request

class DefaultDoorHandler final : public DoorHandler {
 public:
  explicit DefaultDoorHandler(exchange::AsyncCmdHandler& asyncHandler) : asyncHandler_(asyncHandler) {}

  util::err::Status Add(const Conn& conn, std::uint32_t deviceID, std::span<const data::VL2Door> doors) override;
  util::err::Status Delete(const Conn& conn, std::uint32_t deviceID, Ids doorIDs) override;
  util::err::Status DeleteAll(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Result<std::vector<data::VL2Door>> Get(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Result<std::vector<data::VL2DoorStatus>> GetStatus(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Status Lock(const Conn& conn, std::uint32_t deviceID, Ids doorIDs, std::uint8_t flag) override;
  util::err::Status Release(const Conn& conn, std::uint32_t deviceID, Ids doorIDs, std::uint8_t flag) override;
  util::err::Status SetAlarm(const Conn& conn, std::uint32_t deviceID, Ids doorIDs, std::uint8_t flag) override;
  util::err::Status Unlock(const Conn& conn, std::uint32_t deviceID, Ids doorIDs, std::uint8_t flag) override;

 private:
  exchange::AsyncCmdHandler& asyncHandler_;
};

// The process-wide handler, wired to the process-wide exchange.
DoorHandler& GetDoorHandler();

}  // namespace relvane::proto::command::door
