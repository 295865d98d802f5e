/*
 * Declares the device maintenance commands as an abstract interface, the builders and decoders
 * behind them, and the implementation that joins these to the async exchange. A call passes from
 * the interface to a builder, then through the exchange to the device, and for reads back through
 * a decoder or the reply header. Single-device calls report through a Status or Result, the
 * many-device forms through a list of failures. Builders and decoders are free functions that need
 * no connection, so packets can be built and replies decoded without a handler.
 */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "proto/command/exchange/exchange.h"
#include "proto/command/maintenance/data/capability.h"
#include "proto/command/maintenance/data/resource.h"
#include "proto/err/err.h"
#include "proto/packet/handshake.h"
#include "proto/packet/packet.h"
#include "proto/socket/connection/conn.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

namespace relvane::proto::command::maintenance {

using Conn = socket::connection::ConnPtr;
// The connections of several devices by id.
using ConnTable = std::map<std::uint32_t, Conn>;
using DeviceErrors = std::vector<err::DeviceError>;

// The device-level maintenance commands: capability record, hash key, clock,
// lock, reboot, resets, database, firmware and resources. Each command exists
// for one device and, apart from the reads and the hash key, for many at
// once; the many-device forms return one entry per failed device.
class DeviceHandler {
 public:
  // Virtual so that an implementation can be deleted through a pointer to this interface.
  virtual ~DeviceHandler() = default;

  // The connection and the id are passed separately: the id goes into the packet, the connection
  // carries it. The caller has to supply a matching pair, as this layer does not compare them.
  virtual util::err::Status ClearDB(const Conn& conn, std::uint32_t deviceID) = 0;
  // The key of each table entry is the device id its request is built with, so the table must be
  // keyed by the real ids. The other many-device forms rely on this too.
  virtual DeviceErrors ClearDBMulti(const ConnTable& conns) = 0;
  virtual util::err::Status FactoryReset(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual DeviceErrors FactoryResetMulti(const ConnTable& conns) = 0;
  // Fails in two distinct ways: the exchange itself failed, or the device answered without a
  // readable record (kDeviceError). Callers that treat an answering device differently should look
  // at the code.
  virtual util::err::Result<data::VL2DeviceCapabilities> GetCapability(const Conn& conn, std::uint32_t deviceID) = 0;
  // Gives the first 32 bytes of the reply; a shorter reply is an error, never a partly filled key.
  virtual util::err::Result<std::array<std::uint8_t, 32>> GetHashKey(const Conn& conn, std::uint32_t deviceID) = 0;
  // The raw 32-bit number from the reply header, in whatever unit the device uses; SetTime sends
  // its number just as unconverted.
  virtual util::err::Result<std::uint32_t> GetTime(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Status LockDevice(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual DeviceErrors LockDeviceMulti(const ConnTable& conns) = 0;
  virtual util::err::Status Reboot(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual DeviceErrors RebootMulti(const ConnTable& conns) = 0;
  // Two adjacent bools are easily swapped without the compiler noticing. withNetwork selects which
  // reset command is sent, withDB sets a flag inside it.
  virtual util::err::Status ResetConfig(const Conn& conn, std::uint32_t deviceID, bool withNetwork, bool withDB) = 0;
  virtual DeviceErrors ResetConfigMulti(const ConnTable& conns, bool withNetwork, bool withDB) = 0;
  // The device gets exactly 64 bytes whatever the length given: a longer key is cut and a shorter
  // one padded, neither with an error. A caller that must reject other lengths has to check before
  // the call.
  virtual util::err::Status SetHashKey(const Conn& conn, std::uint32_t deviceID, util::conv::ByteSpan key) = 0;
  virtual util::err::Status SetTime(const Conn& conn, std::uint32_t deviceID, std::uint32_t time) = 0;
  virtual DeviceErrors SetTimeMulti(const ConnTable& conns, std::uint32_t time) = 0;
  virtual util::err::Status UnlockDevice(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual DeviceErrors UnlockDeviceMulti(const ConnTable& conns) = 0;
  // The image travels as the request's payload without a copy; the send path
  // splits it to the device's packet size.
  virtual util::err::Status UpgradeFirmware(const Conn& conn, std::uint32_t deviceID,
                                            const packet::Payload& image) = 0;
  // One image serves all devices in the table, so it must stay unchanged until the call returns.
  virtual DeviceErrors UpgradeFirmwareMulti(const ConnTable& conns, const packet::Payload& image) = 0;
  // A resource upload of several items (see data::ResourcePayload): each
  // item travels as the payload given, between headers of its own, without
  // a copy; the Multi form builds one payload for every device.
  virtual util::err::Status UpgradeMultipleResource(const Conn& conn, std::uint32_t deviceID, data::ResourceType type,
                                                    std::int32_t index, std::int32_t count,
                                                    std::span<const packet::Payload> items) = 0;
  // The same index, count and items go to every device; for differing contents, make separate
  // calls. A negative count is taken as 0 when the payload is built.
  virtual DeviceErrors UpgradeMultipleResourceMulti(const ConnTable& conns, data::ResourceType type,
                                                    std::int32_t index, std::int32_t count,
                                                    std::span<const packet::Payload> items) = 0;
  // For a single item, whose index travels in the packet header. In the several-item form above
  // the header carries the count instead, and the index goes into the payload.
  virtual util::err::Status UpgradeResource(const Conn& conn, std::uint32_t deviceID, data::ResourceType type,
                                            std::int32_t index, const packet::Payload& data) = 0;
  virtual DeviceErrors UpgradeResourceMulti(const ConnTable& conns, data::ResourceType type, std::int32_t index,
                                            const packet::Payload& data) = 0;
};

// The request packets, built as the device expects them.
namespace request {
// These functions only build; nothing is sent until the packet is handed to the exchange. Those
// that take just an id can be passed to the fan-out directly.
packet::SimplePacket GetCapability(std::uint32_t deviceID);
packet::SimplePacket GetHashKey(std::uint32_t deviceID);
packet::SimplePacket SetHashKey(std::uint32_t deviceID, util::conv::ByteSpan key);
// Both flags end up in the header, so this request has no payload.
packet::SimplePacket ResetConfig(std::uint32_t deviceID, bool withNetwork, bool withDB);
packet::SimplePacket UpgradeFirmware(std::uint32_t deviceID, const packet::Payload& image);
packet::SimplePacket FactoryReset(std::uint32_t deviceID);
packet::SimplePacket ClearDB(std::uint32_t deviceID);
packet::SimplePacket Reboot(std::uint32_t deviceID);
packet::SimplePacket SetTime(std::uint32_t deviceID, std::uint32_t time);
packet::SimplePacket GetTime(std::uint32_t deviceID);
packet::SimplePacket UpgradeResource(std::uint32_t deviceID, data::ResourceType type, std::int32_t index,
                                     const packet::Payload& data);
// Builds the resource payload and then wraps it with MultipleResource. For several devices, build
// the payload once and call MultipleResource for each id.
packet::SimplePacket UpgradeMultipleResource(std::uint32_t deviceID, data::ResourceType type,
                                             std::int32_t index, std::int32_t count,
                                             std::span<const packet::Payload> items);
// The same around a resource payload already built (one for many devices).
packet::SimplePacket MultipleResource(std::uint32_t deviceID, data::ResourceType type, std::int32_t count,
                                      const packet::Payload& payload);
packet::SimplePacket LockDevice(std::uint32_t deviceID);
packet::SimplePacket UnlockDevice(std::uint32_t deviceID);
}  // namespace request

// The reply decoders. A capability reply that holds no record is an error
// of code kDeviceError: the device answered, without a record.
util::err::Result<data::VL2DeviceCapabilities> DecodeCapability(util::conv::ByteSpan payload);
// Needs at least 32 bytes and takes the first 32; anything after them is ignored without an error.
util::err::Result<std::array<std::uint8_t, 32>> DecodeHashKey(util::conv::ByteSpan payload);

// Implements the interface over an exchange passed in from outside, so it can also be built on an
// exchange other than the process-wide one. It holds no lock and no data that changes from call to
// call, so whether calls may overlap depends on the exchange and the connections.
class DefaultDeviceHandler : public DeviceHandler {
 public:
  // Keeps a reference and takes no ownership: the exchange must outlive this handler.
  explicit DefaultDeviceHandler(command::exchange::AsyncCmdHandler& asyncHandler) : asyncHandler_(asyncHandler) {}

  util::err::Status ClearDB(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors ClearDBMulti(const ConnTable& conns) override;
  util::err::Status FactoryReset(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors FactoryResetMulti(const ConnTable& conns) override;
  // Dereferences conn to log when the exchange or the decoding fails, so conn must not be null;
  // the same holds for GetHashKey and, when its exchange fails, GetTime.
  util::err::Result<data::VL2DeviceCapabilities> GetCapability(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Result<std::array<std::uint8_t, 32>> GetHashKey(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Result<std::uint32_t> GetTime(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Status LockDevice(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors LockDeviceMulti(const ConnTable& conns) override;
  util::err::Status Reboot(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors RebootMulti(const ConnTable& conns) override;
  util::err::Status ResetConfig(const Conn& conn, std::uint32_t deviceID, bool withNetwork, bool withDB) override;
  DeviceErrors ResetConfigMulti(const ConnTable& conns, bool withNetwork, bool withDB) override;
  util::err::Status SetHashKey(const Conn& conn, std::uint32_t deviceID, util::conv::ByteSpan key) override;
  util::err::Status SetTime(const Conn& conn, std::uint32_t deviceID, std::uint32_t time) override;
  DeviceErrors SetTimeMulti(const ConnTable& conns, std::uint32_t time) override;
  util::err::Status UnlockDevice(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors UnlockDeviceMulti(const ConnTable& conns) override;
  util::err::Status UpgradeFirmware(const Conn& conn, std::uint32_t deviceID,
                                    const packet::Payload& image) override;
  DeviceErrors UpgradeFirmwareMulti(const ConnTable& conns, const packet::Payload& image) override;
  util::err::Status UpgradeMultipleResource(const Conn& conn, std::uint32_t deviceID, data::ResourceType type,
                                            std::int32_t index, std::int32_t count,
                                            std::span<const packet::Payload> items) override;
  // Holds the built payload as a local for the length of the call, and every request of the
  // fan-out refers to it.
  DeviceErrors UpgradeMultipleResourceMulti(const ConnTable& conns, data::ResourceType type, std::int32_t index,
                                            std::int32_t count, std::span<const packet::Payload> items) override;
  util::err::Status UpgradeResource(const Conn& conn, std::uint32_t deviceID, data::ResourceType type,
                                    std::int32_t index, const packet::Payload& data) override;
  DeviceErrors UpgradeResourceMulti(const ConnTable& conns, data::ResourceType type, std::int32_t index,
                                    const packet::Payload& data) override;

 private:
  // Used by every command, single or many. Being a reference, it cannot be pointed at another
  // exchange later, and it makes the class non-assignable.
  command::exchange::AsyncCmdHandler& asyncHandler_;
};

// The process-wide handler, wired to the process-wide exchange.
DeviceHandler& GetDeviceHandler();

}  // namespace relvane::proto::command::maintenance
