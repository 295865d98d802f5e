/*
 * Gives callers an abstract set of commands for schedules and holiday groups, and one
 * implementation that works through an exchange handler it borrows. Single-device calls take a
 * connection plus a device id and return a Status, or a Result when they read data back. The Multi
 * calls take a whole connection table and return a list of per-device errors instead of one
 * status. Records and ids come in as spans, so the caller keeps ownership of them. Code written
 * against the interface can be handed a different implementation.
 */
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "proto/command/exchange/exchange.h"
#include "proto/command/schedule/data/schedule.h"
#include "proto/err/err.h"
#include "proto/socket/connection/conn.h"
#include "util/err/error.h"

// Schedules and holiday groups: add, read and delete, on one device or on
// many at once. A delete with an empty id list goes out as a delete of
// nothing; only the DeleteAll forms empty a table.
namespace relvane::proto::command::schedule {

using Conn = socket::connection::ConnPtr;
using ConnTable = std::map<std::uint32_t, Conn>;
using DeviceErrors = std::vector<err::DeviceError>;
using Ids = std::span<const std::uint32_t>;

class ScheduleHandler {
 public:
  // Lets an implementation be destroyed through a pointer to the interface.
  virtual ~ScheduleHandler() = default;

  // The span is a view: the array behind it must stay alive and unchanged at least until the call
  // returns.
  virtual util::err::Status Add(const Conn& conn, std::uint32_t deviceID,
                                std::span<const data::VL2Schedule> schedules) = 0;
  virtual util::err::Status AddHoliday(const Conn& conn, std::uint32_t deviceID,
                                       std::span<const data::VL2HolidayGroup> groups) = 0;
  // One batch of groups serves the whole table, so content cannot differ per device within a call.
  // The table is a std::map, so a key cannot appear twice in it.
  virtual DeviceErrors AddHolidayMulti(const ConnTable& conns, std::span<const data::VL2HolidayGroup> groups) = 0;
  virtual DeviceErrors AddMulti(const ConnTable& conns, std::span<const data::VL2Schedule> schedules) = 0;
  virtual util::err::Status Delete(const Conn& conn, std::uint32_t deviceID, Ids scheduleIDs) = 0;
  virtual util::err::Status DeleteAll(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Status DeleteAllHoliday(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual DeviceErrors DeleteAllHolidayMulti(const ConnTable& conns) = 0;
  virtual DeviceErrors DeleteAllMulti(const ConnTable& conns) = 0;
  virtual util::err::Status DeleteHoliday(const Conn& conn, std::uint32_t deviceID, Ids groupIDs) = 0;
  virtual DeviceErrors DeleteHolidayMulti(const ConnTable& conns, Ids groupIDs) = 0;
  virtual DeviceErrors DeleteMulti(const ConnTable& conns, Ids scheduleIDs) = 0;
  // The Result holds either the vector, owned by the caller, or an error, so test it before
  // reading the value. An empty vector is a success and distinct from a failure.
  virtual util::err::Result<std::vector<data::VL2Schedule>> Get(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Result<std::vector<data::VL2HolidayGroup>> GetHoliday(const Conn& conn,
                                                                           std::uint32_t deviceID) = 0;
};

class DefaultScheduleHandler final : public ScheduleHandler {
 public:
  explicit DefaultScheduleHandler(exchange::AsyncCmdHandler& asyncHandler) : asyncHandler_(asyncHandler) {}

  util::err::Status Add(const Conn& conn, std::uint32_t deviceID,
                        std::span<const data::VL2Schedule> schedules) override;
  util::err::Status AddHoliday(const Conn& conn, std::uint32_t deviceID,
                               std::span<const data::VL2HolidayGroup> groups) override;
  DeviceErrors AddHolidayMulti(const ConnTable& conns, std::span<const data::VL2HolidayGroup> groups) override;
  DeviceErrors AddMulti(const ConnTable& conns, std::span<const data::VL2Schedule> schedules) override;
  util::err::Status Delete(const Conn& conn, std::uint32_t deviceID, Ids scheduleIDs) override;
  util::err::Status DeleteAll(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Status DeleteAllHoliday(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors DeleteAllHolidayMulti(const ConnTable& conns) override;
  DeviceErrors DeleteAllMulti(const ConnTable& conns) override;
  util::err::Status DeleteHoliday(const Conn& conn, std::uint32_t deviceID, Ids groupIDs) override;
  DeviceErrors DeleteHolidayMulti(const ConnTable& conns, Ids groupIDs) override;
  DeviceErrors DeleteMulti(const ConnTable& conns, Ids scheduleIDs) override;
  util::err::Result<std::vector<data::VL2Schedule>> Get(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Result<std::vector<data::VL2HolidayGroup>> GetHoliday(const Conn& conn,
                                                                   std::uint32_t deviceID) override;

 private:
  // Borrowed, not owned: the exchange handler must outlive this object. A reference member also
  // rules out assigning one handler to another.
  exchange::AsyncCmdHandler& asyncHandler_;
};

// The process-wide handler, wired to the process-wide exchange.
ScheduleHandler& GetScheduleHandler();

}  // namespace relvane::proto::command::schedule
