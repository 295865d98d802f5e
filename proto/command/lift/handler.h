#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/command/exchange/exchange.h"
#include "proto/command/lift/data/lift.h"
#include "proto/socket/connection/conn.h"
#include "util/err/error.h"

// The lifts one device drives: their records, live status, alarms and the
// activation of floors. Every operation is one request to one device.
namespace relvane::proto::command::lift {

using Conn = socket::connection::ConnPtr;
using Ids = std::span<const std::uint32_t>;
using Floors = std::span<const std::uint16_t>;

class LiftHandler {
 public:
  virtual ~LiftHandler() = default;

  // The flag byte travels in the request's Code; the floor indexes unchecked.
  virtual util::err::Status Activate(const Conn& conn, std::uint32_t deviceID, std::uint32_t liftID, Floors floors,
                                     std::uint8_t flag) = 0;
  virtual util::err::Status Add(const Conn& conn, std::uint32_t deviceID, std::span<const data::VL2Lift> lifts) = 0;
  virtual util::err::Status Deactivate(const Conn& conn, std::uint32_t deviceID, std::uint32_t liftID,
                                       Floors floors, std::uint8_t flag) = 0;
  // An empty list goes out as a delete of no lift, never as DeleteAll.
  virtual util::err::Status Delete(const Conn& conn, std::uint32_t deviceID, Ids liftIDs) = 0;
  virtual util::err::Status DeleteAll(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Result<std::vector<data::VL2Lift>> Get(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Result<std::vector<data::VL2LiftStatus>> GetStatus(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Status Release(const Conn& conn, std::uint32_t deviceID, std::uint32_t liftID, Floors floors,
                                    std::uint8_t flag) = 0;
  virtual util::err::Status SetAlarm(const Conn& conn, std::uint32_t deviceID, Ids liftIDs, std::uint8_t flag) = 0;
};

// The request packets, built as the device expects them.
namespace request {
packet::SimplePacket Add(std::uint32_t deviceID, std::span<const data::VL2Lift> lifts);
packet::SimplePacket Get(std::uint32_t deviceID);
packet::SimplePacket GetStatus(std::uint32_t deviceID);
packet::SimplePacket Delete(std::uint32_t deviceID, Ids liftIDs);
packet::SimplePacket DeleteAll(std::uint32_t deviceID);
packet::SimplePacket SetAlarm(std::uint32_t deviceID, Ids liftIDs, std::uint8_t flag);
// Activate, deactivate and release: one of their commands, the lift in
// Param1, the floor indexes as the payload (no count).
packet::SimplePacket Floors(std::uint32_t deviceID, packet::cmd::Command cmd, std::uint32_t liftID,
                            lift::Floors floors, std::uint8_t flag);
}  // namespace request

class DefaultLiftHandler final : public LiftHandler {
 public:
  explicit DefaultLiftHandler(exchange::AsyncCmdHandler& asyncHandler) : asyncHandler_(asyncHandler) {}

  util::err::Status Activate(const Conn& conn, std::uint32_t deviceID, std::uint32_t liftID, Floors floors,
                             std::uint8_t flag) override;
  util::err::Status Add(const Conn& conn, std::uint32_t deviceID, std::span<const data::VL2Lift> lifts) override;
  util::err::Status Deactivate(const Conn& conn, std::uint32_t deviceID, std::uint32_t liftID, Floors floors,
                               std::uint8_t flag) override;
  util::err::Status Delete(const Conn& conn, std::uint32_t deviceID, Ids liftIDs) override;
  util::err::Status DeleteAll(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Result<std::vector<data::VL2Lift>> Get(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Result<std::vector<data::VL2LiftStatus>> GetStatus(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Status Release(const Conn& conn, std::uint32_t deviceID, std::uint32_t liftID, Floors floors,
                            std::uint8_t flag) override;
  util::err::Status SetAlarm(const Conn& conn, std::uint32_t deviceID, Ids liftIDs, std::uint8_t flag) override;

 private:
  exchange::AsyncCmdHandler& asyncHandler_;
};

// The process-wide handler, wired to the process-wide exchange.
LiftHandler& GetLiftHandler();

}  // namespace relvane::proto::command::lift
