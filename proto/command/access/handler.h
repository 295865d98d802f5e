/*
 * Declares the interface through which callers change and read the three access tables of a
 * device, and its default implementation. Single-device calls take a connection and a device id
 * and return one Status or Result; the Multi calls take a map of connections and return a list of
 * per-device errors. The implementation keeps nothing but a reference to the exchange, and
 * GetAccessHandler() hands out one shared instance through the interface.
 */
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "proto/command/access/data/access.h"
#include "proto/command/exchange/exchange.h"
#include "proto/err/err.h"
#include "proto/socket/connection/conn.h"
#include "util/err/error.h"

// Access groups, access levels and floor levels on devices: add, read and
// delete, on one device or on many at once.
namespace relvane::proto::command::access {

using Conn = socket::connection::ConnPtr;
// The connections of several devices by id.
using ConnTable = std::map<std::uint32_t, Conn>;
using DeviceErrors = std::vector<err::DeviceError>;
using Ids = std::span<const std::uint32_t>;

// Callers depend on this abstract class only, so another implementation can take the place of the
// default one. The bare names Add, Delete and Get work on access groups, while the Level and
// FloorLevel names work on the other two tables.
class AccessHandler {
 public:
  // Virtual so that deleting an implementation through a pointer to this class runs its own
  // destructor.
  virtual ~AccessHandler() = default;

  // The span only views the caller's records, which must stay alive and unchanged until the call
  // returns.
  virtual util::err::Status Add(const Conn& conn, std::uint32_t deviceID,
                                std::span<const data::VL2AccessGroup> groups) = 0;
  virtual util::err::Status AddFloorLevel(const Conn& conn, std::uint32_t deviceID,
                                          std::span<const data::VL2FloorLevel> levels) = 0;
  // The Multi forms have no device id parameter: the map keys name the devices, so each id occurs
  // at most once per call. One set of records goes to all of them.
  virtual DeviceErrors AddFloorLevelMulti(const ConnTable& conns, std::span<const data::VL2FloorLevel> levels) = 0;
  virtual util::err::Status AddLevel(const Conn& conn, std::uint32_t deviceID,
                                     std::span<const data::VL2AccessLevel> levels) = 0;
  virtual DeviceErrors AddLevelMulti(const ConnTable& conns, std::span<const data::VL2AccessLevel> levels) = 0;
  // Failures come back as entries of the returned list rather than as one Status, so callers have
  // to inspect the list.
  virtual DeviceErrors AddMulti(const ConnTable& conns, std::span<const data::VL2AccessGroup> groups) = 0;
  // An empty id list sends nothing; only the DeleteAll forms delete every record.
  virtual util::err::Status Delete(const Conn& conn, std::uint32_t deviceID, Ids groupIDs) = 0;
  // Deletes the access groups only; levels and floor levels have DeleteAll forms of their own.
  virtual util::err::Status DeleteAll(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Status DeleteAllFloorLevel(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual DeviceErrors DeleteAllFloorLevelMulti(const ConnTable& conns) = 0;
  virtual util::err::Status DeleteAllLevel(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual DeviceErrors DeleteAllLevelMulti(const ConnTable& conns) = 0;
  virtual DeviceErrors DeleteAllMulti(const ConnTable& conns) = 0;
  virtual util::err::Status DeleteFloorLevel(const Conn& conn, std::uint32_t deviceID, Ids levelIDs) = 0;
  // Shares the rule for empty id lists: the default implementation returns no errors without
  // contacting a device.
  virtual DeviceErrors DeleteFloorLevelMulti(const ConnTable& conns, Ids levelIDs) = 0;
  virtual util::err::Status DeleteLevel(const Conn& conn, std::uint32_t deviceID, Ids levelIDs) = 0;
  virtual DeviceErrors DeleteLevelMulti(const ConnTable& conns, Ids levelIDs) = 0;
  virtual DeviceErrors DeleteMulti(const ConnTable& conns, Ids groupIDs) = 0;
  // Yields either the records or an error, so an empty vector is a successful answer and not a
  // sign of failure.
  virtual util::err::Result<std::vector<data::VL2AccessGroup>> Get(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Result<std::vector<data::VL2FloorLevel>> GetFloorLevel(const Conn& conn,
                                                                            std::uint32_t deviceID) = 0;
  virtual util::err::Result<std::vector<data::VL2AccessLevel>> GetLevel(const Conn& conn, std::uint32_t deviceID) = 0;
};

// Adds no locking or caching of its own; each call is passed on with the arguments it received.
class DefaultAccessHandler final : public AccessHandler {
 public:
  // Stores a reference and takes no ownership: the exchange must outlive the handler. Explicit, so
  // an exchange never turns into a handler by implicit conversion.
  explicit DefaultAccessHandler(exchange::AsyncCmdHandler& asyncHandler) : asyncHandler_(asyncHandler) {}

  util::err::Status Add(const Conn& conn, std::uint32_t deviceID,
                        std::span<const data::VL2AccessGroup> groups) override;
  util::err::Status AddFloorLevel(const Conn& conn, std::uint32_t deviceID,
                                  std::span<const data::VL2FloorLevel> levels) override;
  DeviceErrors AddFloorLevelMulti(const ConnTable& conns, std::span<const data::VL2FloorLevel> levels) override;
  util::err::Status AddLevel(const Conn& conn, std::uint32_t deviceID,
                             std::span<const data::VL2AccessLevel> levels) override;
  DeviceErrors AddLevelMulti(const ConnTable& conns, std::span<const data::VL2AccessLevel> levels) override;
  DeviceErrors AddMulti(const ConnTable& conns, std::span<const data::VL2AccessGroup> groups) override;
  util::err::Status Delete(const Conn& conn, std::uint32_t deviceID, Ids groupIDs) override;
  util::err::Status DeleteAll(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Status DeleteAllFloorLevel(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors DeleteAllFloorLevelMulti(const ConnTable& conns) override;
  util::err::Status DeleteAllLevel(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors DeleteAllLevelMulti(const ConnTable& conns) override;
  DeviceErrors DeleteAllMulti(const ConnTable& conns) override;
  util::err::Status DeleteFloorLevel(const Conn& conn, std::uint32_t deviceID, Ids levelIDs) override;
  DeviceErrors DeleteFloorLevelMulti(const ConnTable& conns, Ids levelIDs) override;
  util::err::Status DeleteLevel(const Conn& conn, std::uint32_t deviceID, Ids levelIDs) override;
  DeviceErrors DeleteLevelMulti(const ConnTable& conns, Ids levelIDs) override;
  DeviceErrors DeleteMulti(const ConnTable& conns, Ids groupIDs) override;
  util::err::Result<std::vector<data::VL2AccessGroup>> Get(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Result<std::vector<data::VL2FloorLevel>> GetFloorLevel(const Conn& conn,
                                                                    std::uint32_t deviceID) override;
  util::err::Result<std::vector<data::VL2AccessLevel>> GetLevel(const Conn& conn, std::uint32_t deviceID) override;

 private:
  // As a reference it is bound once and cannot be reseated, which also makes the class
  // non-assignable.
  exchange::AsyncCmdHandler& asyncHandler_;
};

// The process-wide handler, wired to the process-wide exchange.
AccessHandler& GetAccessHandler();

}  // namespace relvane::proto::command::access
