#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/command/config/common/framing.h"
#include "proto/command/exchange/exchange.h"
#include "proto/command/multi/multi.h"
#include "proto/err/err.h"
#include "proto/socket/connection/conn.h"
#include "util/err/error.h"

// The get and set exchanges of configuration records, in the normal
// (0x101/0x100) and extended (0x107/0x106) mask spaces.
namespace relvane::proto::command::config::common {

using multi::ConnMap;
using socket::connection::ConnPtr;

// The set request of a fan-out whose blocks are the same for every device:
// built once, on the first device's turn, and copied for each device with
// its id, so every device's request shares the one payload. Made by the
// fan-out's converter (SetConfigConverter), filled by the handler.
struct SharedSet {
  std::once_flag built;
  std::optional<packet::SimplePacket> request;  // none when it could not be built
};

class CommonHandler {
 public:
  virtual ~CommonHandler() = default;
  virtual util::err::Result<ConfigData> GetConfig(const ConnPtr& conn, std::uint32_t deviceID, std::uint32_t mask) = 0;
  virtual util::err::Result<ConfigData> GetConfigEx(const ConnPtr& conn, std::uint32_t deviceID,
                                                    std::uint32_t mask) = 0;
  virtual util::err::Status SetConfig(const ConnPtr& conn, std::uint32_t deviceID, const ConfigData& data) = 0;
  virtual util::err::Status SetConfigEx(const ConnPtr& conn, std::uint32_t deviceID, const ConfigData& data) = 0;
  virtual std::vector<err::DeviceError> SetConfigExMulti(const ConnMap& conns, const ConfigData& data) = 0;
  virtual std::vector<err::DeviceError> SetConfigMulti(const ConnMap& conns, const ConfigData& data) = 0;

  // Starts a set without waiting for the device, for the fan-out: the
  // request of every device is queued before any reply is waited for. The
  // default runs the set at once.
  virtual multi::PendingCommand StartSetConfig(const ConnPtr& conn, std::uint32_t deviceID, const ConfigData& data,
                                               bool extended) {
    return multi::PendingCommand::Ready(extended ? SetConfigEx(conn, deviceID, data)
                                                 : SetConfig(conn, deviceID, data));
  }
  // The same for blocks that every device of the fan-out gets: `shared`
  // is the fan-out's, the same for each of its devices. The default sets
  // each device as StartSetConfig does.
  virtual multi::PendingCommand StartSetConfigShared(const ConnPtr& conn, std::uint32_t deviceID,
                                                     const ConfigData& data, bool extended, SharedSet& shared) {
    (void)shared;
    return StartSetConfig(conn, deviceID, data, extended);
  }
};

class DefaultCommonHandler final : public CommonHandler {
 public:
  explicit DefaultCommonHandler(exchange::AsyncCmdHandler& asyncHandler) : asyncHandler_(asyncHandler) {}

  util::err::Result<ConfigData> GetConfig(const ConnPtr& conn, std::uint32_t deviceID, std::uint32_t mask) override;
  util::err::Result<ConfigData> GetConfigEx(const ConnPtr& conn, std::uint32_t deviceID, std::uint32_t mask) override;
  util::err::Status SetConfig(const ConnPtr& conn, std::uint32_t deviceID, const ConfigData& data) override;
  util::err::Status SetConfigEx(const ConnPtr& conn, std::uint32_t deviceID, const ConfigData& data) override;
  std::vector<err::DeviceError> SetConfigExMulti(const ConnMap& conns, const ConfigData& data) override;
  std::vector<err::DeviceError> SetConfigMulti(const ConnMap& conns, const ConfigData& data) override;
  multi::PendingCommand StartSetConfig(const ConnPtr& conn, std::uint32_t deviceID, const ConfigData& data,
                                       bool extended) override;
  multi::PendingCommand StartSetConfigShared(const ConnPtr& conn, std::uint32_t deviceID, const ConfigData& data,
                                             bool extended, SharedSet& shared) override;

 private:
  util::err::Result<ConfigData> Get(const ConnPtr& conn, std::uint32_t deviceID, std::uint32_t mask, bool extended);
  util::err::Status Set(const ConnPtr& conn, std::uint32_t deviceID, const ConfigData& data, bool extended);
  // The set packet, or the logged "Cannot set config" failure.
  util::err::Result<packet::SimplePacket> BuildSet(const ConnPtr& conn, std::uint32_t deviceID,
                                                   const ConfigData& data, bool extended);

  exchange::AsyncCmdHandler& asyncHandler_;
};

CommonHandler& GetCommonHandler();

// The connection's log entry, or a plain one for a missing connection.
util::log::Entry ConnLog(const ConnPtr& conn);

// The fan-out's converter of a set on every device: build(deviceID) gives
// the device's blocks (made afresh when they hold the device's id, as the
// trigger-action record does; a shared list otherwise). Blocks given by
// reference are the same for every device: their request is built once and
// every device's shares its payload (see SharedSet).
template <typename Build>
auto SetConfigConverter(CommonHandler& common, bool extended, Build build) {
  if constexpr (std::is_lvalue_reference_v<std::invoke_result_t<Build&, std::uint32_t>>) {
    return [&common, extended, build = std::move(build), shared = std::make_shared<SharedSet>()](
               const ConnPtr& conn, std::uint32_t deviceID) {
      return common.StartSetConfigShared(conn, deviceID, build(deviceID), extended, *shared);
    };
  } else {
    return [&common, extended, build = std::move(build)](const ConnPtr& conn, std::uint32_t deviceID) {
      decltype(auto) data = build(deviceID);
      return common.StartSetConfig(conn, deviceID, data, extended);
    };
  }
}

}  // namespace relvane::proto::command::config::common
