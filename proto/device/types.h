#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/command/maintenance/data/type.h"
#include "proto/device/queue.h"
#include "util/conv/quote.h"
#include "util/conv/value_format.h"

namespace relvane::proto::device {

namespace data = command::maintenance::data;

// Connection directions of a device table entry.
inline constexpr std::uint8_t kServerToDevice = 0;
inline constexpr std::uint8_t kDeviceToServer = 1;

// One entry of the device table.
struct DeviceInfo {
  std::uint32_t DeviceID = 0;
  data::Type Type = data::Type::UNDEFINED;
  std::uint8_t ConnectionMode = kServerToDevice;
  std::array<std::uint8_t, 3> Reserved{};
  std::string IPAddr;
  std::int32_t Port = 0;
  data::Status Status = data::Status::DISCONNECTED;
  bool AutoReconnect = false;
  bool UseSSL = false;

  // An entry the reconnection worker keeps connected.
  bool IsAsyncConnection() const { return ConnectionMode == kServerToDevice && AutoReconnect; }
  bool IsConnected() const {
    return Status == data::Status::TCP_CONNECTED || Status == data::Status::TLS_CONNECTED;
  }
  bool IsAcceptable() const { return ConnectionMode == kDeviceToServer && !IsConnected(); }

  bool operator==(const DeviceInfo&) const = default;
};

// Which connecting devices are admitted. The initial filter admits none.
struct AcceptFilter {
  bool AllowAll = false;
  std::vector<std::uint32_t> DeviceIDs;
  std::vector<std::string> IPAddrs;
  // Kept and returned; no decision reads them.
  std::vector<std::string> SubnetMasks;

  bool operator==(const AcceptFilter&) const = default;
};

// A device the accept filter refused, with the time of its latest attempt.
struct PendingDeviceInfo {
  std::uint32_t DeviceID = 0;
  data::Type Type = data::Type::UNDEFINED;
  std::string IPAddr;
  std::chrono::system_clock::time_point LastTryTime;
};

// The RS-485 and Wiegand slave devices reached through one parent.
struct SlaveInfo {
  std::uint32_t DeviceID = 0;
  std::vector<std::uint32_t> RS485SlaveIDs;
  std::vector<std::uint32_t> WiegandSlaveIDs;

  bool operator==(const SlaveInfo&) const = default;
};

// A one-off outgoing connection.
struct ConnectInfo {
  std::string IPAddr;
  std::int32_t Port = 0;
  bool UseSSL = false;
};

// A device the gateway keeps connected.
struct AsyncConnectInfo {
  std::uint32_t DeviceID = 0;
  std::string IPAddr;
  std::int32_t Port = 0;
  bool UseSSL = false;
};

// One published status change, shared by every subscriber and never changed
// after publication.
struct StatusChange {
  std::uint32_t DeviceID = 0;
  data::Status Status = data::Status::DISCONNECTED;
  std::chrono::system_clock::time_point Timestamp;
};

using StatusChangePtr = std::shared_ptr<const StatusChange>;
using StatusQueue = OfferQueue<StatusChangePtr>;
// A subscription: the subscriber reads it and ends it with Unsubscribe.
using StatusChan = std::shared_ptr<StatusQueue>;

// The largest queue a status subscriber gets; larger sizes are refused.
inline constexpr std::int32_t kMaxStatusQueueSize = 65536;

}  // namespace relvane::proto::device

// "%v" prints the field values in braces, "%+v" each with its name.
template <>
struct fmt::formatter<relvane::proto::device::DeviceInfo> : ::relvane::util::conv::ValueFormatter {
  template <typename Ctx>
  auto format(const relvane::proto::device::DeviceInfo& d, Ctx& ctx) const {
    if (with_names) {
      return fmt::format_to(ctx.out(),
                            "{{DeviceID:{} Type:{} ConnectionMode:{} Reserved:[{} {} {}] IPAddr:{} Port:{} Status:{} "
                            "AutoReconnect:{} UseSSL:{}}}",
                            d.DeviceID, d.Type, d.ConnectionMode, d.Reserved[0], d.Reserved[1], d.Reserved[2],
                            ::relvane::util::conv::QuoteAddress(d.IPAddr), d.Port, d.Status, d.AutoReconnect, d.UseSSL);
    }
    return fmt::format_to(ctx.out(), "{{{} {} {} [{} {} {}] {} {} {} {} {}}}", d.DeviceID, d.Type, d.ConnectionMode,
                          d.Reserved[0], d.Reserved[1], d.Reserved[2], ::relvane::util::conv::QuoteAddress(d.IPAddr),
                          d.Port, d.Status, d.AutoReconnect, d.UseSSL);
  }
};

template <>
struct fmt::formatter<relvane::proto::device::PendingDeviceInfo> : ::relvane::util::conv::ValueFormatter {
  template <typename Ctx>
  auto format(const relvane::proto::device::PendingDeviceInfo& p, Ctx& ctx) const {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(p.LastTryTime.time_since_epoch()).count();
    if (with_names) {
      return fmt::format_to(ctx.out(), "{{DeviceID:{} Type:{} IPAddr:{} LastTryTime:{}}}", p.DeviceID, p.Type,
                            p.IPAddr, secs);
    }
    return fmt::format_to(ctx.out(), "{{{} {} {} {}}}", p.DeviceID, p.Type, p.IPAddr, secs);
  }
};

template <>
struct fmt::formatter<relvane::proto::device::StatusChange> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const relvane::proto::device::StatusChange& c, Ctx& ctx) const {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(c.Timestamp.time_since_epoch()).count();
    return fmt::format_to(ctx.out(), "{{{} {} {}}}", c.DeviceID, c.Status, secs);
  }
};
