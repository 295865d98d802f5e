/*
 * Turns each maintenance command into a request packet, sends it through the async exchange and
 * reports the outcome. The builders in `request` depend on nothing but their arguments, so one
 * device and a fan-out over many can send the same packets. Commands that need no data back return
 * the status from Run; the three reads use Handle because they need the reply packet, and they log
 * a failure on the connection before returning it. Firmware and resource uploads are given the
 * upgrade timeout, the other commands the ordinary one. Between calls the handler keeps nothing
 * but its reference to the exchange.
 */
#include "proto/command/maintenance/handler.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "proto/command/exchange/exchange.h"
#include "proto/command/multi/multi.h"
#include "proto/command/timeouts.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/settings/settings.h"
#include "util/log/log.h"

namespace relvane::proto::command::maintenance {

using packet::Payload;
using packet::SimplePacket;
using util::err::Fail;
using util::err::Result;
using util::err::Status;
namespace cmd = packet::cmd;

namespace {

// Bounds the firmware and resource uploads, for one device and for many; the other commands use
// CmdTimeout. The settings are asked on each call and no copy is kept here.
std::int64_t UpgradeTimeout() { return settings::GetTimeoutConfig().UpgradeCmdTimeout; }

// The capability command has no name in the command table.
constexpr cmd::Command kGetCapability = static_cast<cmd::Command>(0x122);

}  // namespace

// ---------------------------------------------------------------- requests

namespace request {

SimplePacket GetCapability(std::uint32_t id) { return SimplePacket::New(id, 0, kGetCapability, 0, 0); }
// The request has no payload and no arguments; the key comes back in the reply's payload, where
// DecodeHashKey reads it.
SimplePacket GetHashKey(std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_GET_HASH_KEY, 0, 0); }

SimplePacket SetHashKey(std::uint32_t id, util::conv::ByteSpan key) {
  // The key is cut to 64 bytes; a shorter one is zero-padded.
  util::conv::Bytes payload(64, 0);
  // The smaller size bounds the copy, so it neither reads past a short key nor writes past the
  // buffer. A 32-byte key fills positions 0 to 31 and leaves 32 to 63 at zero; a 70-byte key loses
  // its last 6 bytes.
  std::copy_n(key.begin(), std::min<std::size_t>(64, key.size()), payload.begin());
  // The buffer is moved into the payload, so `payload` must not be used after this. The payload is
  // 64 bytes whatever the caller gave, and the request does not say how long the key was.
  return SimplePacket::New(id, 0, cmd::VL2_CMD_SET_HASH_KEY, 0, 0, Payload(std::move(payload)));
}

SimplePacket ResetConfig(std::uint32_t id, bool withNetwork, bool withDB) {
  // The flags travel in different places: withNetwork picks the command, withDB becomes the 1 or 0
  // in front of it. So withNetwork false with withDB true sends VL2_CMD_RESET_CONFIG_EX with 1,
  // and the reverse sends VL2_CMD_RESET_CONFIG with 0.
  return SimplePacket::New(id, withDB ? 1 : 0, withNetwork ? cmd::VL2_CMD_RESET_CONFIG : cmd::VL2_CMD_RESET_CONFIG_EX,
                           0, 0);
}

SimplePacket UpgradeFirmware(std::uint32_t id, const Payload& image) {
  // The byte count goes in the header beside the payload itself. It is narrowed to 32 bits, so it
  // matches the payload only for images below 4 GiB.
  return SimplePacket::New(id, 0xFF, cmd::VL2_CMD_UPDATE_FIRMWARE, static_cast<std::uint32_t>(image.size()), 0, image);
}

SimplePacket FactoryReset(std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_FACTORY_RESET, 0, 0); }
SimplePacket ClearDB(std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_RESET_DATABASE, 0, 0); }
SimplePacket Reboot(std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_REBOOT_DEVICE, 0, 0); }
// The time travels in the header as the plain 32-bit number given, without a payload and without
// any conversion of unit or zone.
SimplePacket SetTime(std::uint32_t id, std::uint32_t time) {
  return SimplePacket::New(id, 0, cmd::VL2_CMD_SET_TIME, time, 0);
}
SimplePacket GetTime(std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_GET_TIME, 0, 0); }

SimplePacket UpgradeResource(std::uint32_t id, data::ResourceType type, std::int32_t index, const Payload& data) {
  // The last number in the header is the item's index here, whereas MultipleResource puts the item
  // count in that place under the same command. With 100 bytes of data and index 3 the header
  // carries 100 and then 3. A negative index is sent as its unsigned 32-bit pattern, so -1 goes
  // out as 0xFFFFFFFF.
  return SimplePacket::New(id, static_cast<std::uint16_t>(type), cmd::VL2_CMD_UPDATE_RESOURCE,
                           static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(index), data);
}

SimplePacket UpgradeMultipleResource(std::uint32_t id, data::ResourceType type, std::int32_t index,
                                     std::int32_t count, std::span<const Payload> items) {
  // The index goes into the payload built here, since the header's place for it is taken by the
  // count. Clamping at 0 matters because a negative count converted straight to size_t would
  // become a huge number of items.
  return MultipleResource(id, type, count,
                          data::ResourcePayload(type, static_cast<std::uint32_t>(index),
                                                static_cast<std::size_t>(std::max(count, 0)), items));
}

SimplePacket MultipleResource(std::uint32_t id, data::ResourceType type, std::int32_t count, const Payload& payload) {
  // The size is that of the whole built payload, including the headers between the items, not the
  // sum of the items alone. The index is not a parameter because the payload was already built
  // with it.
  return SimplePacket::New(id, static_cast<std::uint16_t>(type), cmd::VL2_CMD_UPDATE_RESOURCE,
                           static_cast<std::uint32_t>(payload.size()), static_cast<std::uint32_t>(count), payload);
}

SimplePacket LockDevice(std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_LOCK_DEVICE, 0, 0); }
SimplePacket UnlockDevice(std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_UNLOCK_DEVICE, 0, 0); }

}  // namespace request

// ---------------------------------------------------------------- decoders

Result<data::VL2DeviceCapabilities> DecodeCapability(util::conv::ByteSpan payload) {
  // The decode error is handed on inside the new one, so the log still shows why the record could
  // not be read.
  auto caps = util::record::Decode<data::VL2DeviceCapabilities>(payload);
  // A reply too short for the record is the device's answer all the same:
  // one that holds no record, as an error code does, not a reply that never
  // came.
  if (!caps)
    return Fail(util::err::Error("Cannot parse device capability", util::err::Code::kDeviceError, caps.error()));
  return *caps;
}

Result<std::array<std::uint8_t, 32>> DecodeHashKey(util::conv::ByteSpan payload) {
  // The check has to come before the copy, which reads 32 bytes without looking at the size. A
  // 31-byte reply fails with "Invalid key: 31"; a longer one passes, and what follows byte 32 is
  // ignored.
  if (payload.size() < 32) return Fail(util::err::Errorf("Invalid key: {}", payload.size()));
  std::array<std::uint8_t, 32> key{};
  std::copy_n(payload.begin(), 32, key.begin());
  return key;
}

// ---------------------------------------------------------------- single device

Result<data::VL2DeviceCapabilities> DefaultDeviceHandler::GetCapability(const Conn& conn, std::uint32_t id) {
  // Handle is used rather than Run because the reply's payload is needed. A failure here means the
  // exchange gave no reply packet; a reply that arrives but holds no record fails in the decoder
  // below.
  auto reply = asyncHandler_.Handle(conn, request::GetCapability(id), CmdTimeout());
  if (!reply) {
    auto e = util::err::Wrap("Cannot get device capability", reply.error());
    conn->Log().Failure(e);
    return Fail(e);
  }
  auto caps = DecodeCapability(reply->Data());
  // The decoder knows no connection, so its error is logged here. Success and failure then leave
  // by the same return.
  if (!caps) conn->Log().Failure(caps.error());
  return caps;
}

Result<std::array<std::uint8_t, 32>> DefaultDeviceHandler::GetHashKey(const Conn& conn, std::uint32_t id) {
  auto reply = asyncHandler_.Handle(conn, request::GetHashKey(id), CmdTimeout());
  if (!reply) {
    auto e = util::err::Wrap("Cannot get hash key", reply.error());
    conn->Log().Failure(e);
    return Fail(e);
  }
  auto key = DecodeHashKey(reply->Data());
  // As with the capability, a reply that is too short is logged here, since DecodeHashKey itself
  // does not log.
  if (!key) conn->Log().Failure(key.error());
  return key;
}

Result<std::uint32_t> DefaultDeviceHandler::GetTime(const Conn& conn, std::uint32_t id) {
  auto reply = asyncHandler_.Handle(conn, request::GetTime(id), CmdTimeout());
  if (!reply) {
    auto e = util::err::Wrap("Cannot get time", reply.error());
    conn->Log().Failure(e);
    return Fail(e);
  }
  // The answer sits in the reply's header and the payload is not looked at, so no decoder is
  // needed. A value of 0 is returned as a time like any other, not as an error.
  return reply->Header.Param1;
}

Status DefaultDeviceHandler::SetHashKey(const Conn& conn, std::uint32_t id, util::conv::ByteSpan key) {
  // The status goes back as Run gives it, with no wrapping or logging at this level; the other
  // commands without a result do the same.
  return asyncHandler_.Run(conn, request::SetHashKey(id, key), CmdTimeout());
}
Status DefaultDeviceHandler::ClearDB(const Conn& conn, std::uint32_t id) {
  return asyncHandler_.Run(conn, request::ClearDB(id), CmdTimeout());
}
Status DefaultDeviceHandler::FactoryReset(const Conn& conn, std::uint32_t id) {
  return asyncHandler_.Run(conn, request::FactoryReset(id), CmdTimeout());
}
Status DefaultDeviceHandler::LockDevice(const Conn& conn, std::uint32_t id) {
  return asyncHandler_.Run(conn, request::LockDevice(id), CmdTimeout());
}
Status DefaultDeviceHandler::UnlockDevice(const Conn& conn, std::uint32_t id) {
  return asyncHandler_.Run(conn, request::UnlockDevice(id), CmdTimeout());
}
Status DefaultDeviceHandler::Reboot(const Conn& conn, std::uint32_t id) {
  return asyncHandler_.Run(conn, request::Reboot(id), CmdTimeout());
}
Status DefaultDeviceHandler::ResetConfig(const Conn& conn, std::uint32_t id, bool withNetwork, bool withDB) {
  return asyncHandler_.Run(conn, request::ResetConfig(id, withNetwork, withDB), CmdTimeout());
}
Status DefaultDeviceHandler::SetTime(const Conn& conn, std::uint32_t id, std::uint32_t time) {
  return asyncHandler_.Run(conn, request::SetTime(id, time), CmdTimeout());
}
Status DefaultDeviceHandler::UpgradeFirmware(const Conn& conn, std::uint32_t id, const Payload& image) {
  // Uses the upgrade timeout, as do the resource uploads below; a change to CmdTimeout does not
  // affect them.
  return asyncHandler_.Run(conn, request::UpgradeFirmware(id, image), UpgradeTimeout());
}
Status DefaultDeviceHandler::UpgradeResource(const Conn& conn, std::uint32_t id, data::ResourceType type,
                                             std::int32_t index, const Payload& data) {
  return asyncHandler_.Run(conn, request::UpgradeResource(id, type, index, data), UpgradeTimeout());
}
Status DefaultDeviceHandler::UpgradeMultipleResource(const Conn& conn, std::uint32_t id, data::ResourceType type,
                                                     std::int32_t index, std::int32_t count,
                                                     std::span<const Payload> items) {
  return asyncHandler_.Run(conn, request::UpgradeMultipleResource(id, type, index, count, items), UpgradeTimeout());
}

// ---------------------------------------------------------------- many devices
// Every multi-device form starts its single-device request on each
// connection through the fan-out: all requests are queued first, each device
// with a request of its own, then every reply is awaited.

DeviceErrors DefaultDeviceHandler::ClearDBMulti(const ConnTable& conns) {
  // The builder takes just a device id, so it can be passed as it stands. Commands with further
  // arguments bind them in a lambda of that same shape.
  return multi::FanOut(conns, multi::Exchange(asyncHandler_, CmdTimeout(), request::ClearDB));
}
DeviceErrors DefaultDeviceHandler::FactoryResetMulti(const ConnTable& conns) {
  return multi::FanOut(conns, multi::Exchange(asyncHandler_, CmdTimeout(), request::FactoryReset));
}
DeviceErrors DefaultDeviceHandler::LockDeviceMulti(const ConnTable& conns) {
  return multi::FanOut(conns, multi::Exchange(asyncHandler_, CmdTimeout(), request::LockDevice));
}
DeviceErrors DefaultDeviceHandler::UnlockDeviceMulti(const ConnTable& conns) {
  return multi::FanOut(conns, multi::Exchange(asyncHandler_, CmdTimeout(), request::UnlockDevice));
}
DeviceErrors DefaultDeviceHandler::RebootMulti(const ConnTable& conns) {
  return multi::FanOut(conns, multi::Exchange(asyncHandler_, CmdTimeout(), request::Reboot));
}
DeviceErrors DefaultDeviceHandler::ResetConfigMulti(const ConnTable& conns, bool withNetwork, bool withDB) {
  return multi::FanOut(conns, multi::Exchange(asyncHandler_, CmdTimeout(), [=](std::uint32_t id) {
                         // Both flags were captured by value, so each device gets the same pair
                         // and only the id differs.
                         return request::ResetConfig(id, withNetwork, withDB);
                       }));
}
DeviceErrors DefaultDeviceHandler::SetTimeMulti(const ConnTable& conns, std::uint32_t time) {
  return multi::FanOut(conns, multi::Exchange(asyncHandler_, CmdTimeout(),
                                              [=](std::uint32_t id) { return request::SetTime(id, time); }));
}
DeviceErrors DefaultDeviceHandler::UpgradeFirmwareMulti(const ConnTable& conns, const Payload& image) {
  // Every request shares the one image buffer; sending never writes into it.
  return multi::FanOut(conns, multi::Exchange(asyncHandler_, UpgradeTimeout(), [&image](std::uint32_t id) {
                         // The image is captured by reference, which holds only because the
                         // fan-out has finished with the builder before this method returns.
                         return request::UpgradeFirmware(id, image);
                       }));
}
DeviceErrors DefaultDeviceHandler::UpgradeResourceMulti(const ConnTable& conns, data::ResourceType type,
                                                        std::int32_t index, const Payload& data) {
  return multi::FanOut(conns, multi::Exchange(asyncHandler_, UpgradeTimeout(), [&](std::uint32_t id) {
                         // Everything but the id is captured by reference, so the same rule
                         // applies: type, index and data must outlive the fan-out's use of the
                         // builder.
                         return request::UpgradeResource(id, type, index, data);
                       }));
}
DeviceErrors DefaultDeviceHandler::UpgradeMultipleResourceMulti(const ConnTable& conns, data::ResourceType type,
                                                                std::int32_t index, std::int32_t count,
                                                                std::span<const Payload> items) {
  // The payload is built once (its parts: the items as given, between
  // headers of its own) and shared by the requests of all devices.
  const Payload payload = data::ResourcePayload(type, static_cast<std::uint32_t>(index),
                                                static_cast<std::size_t>(std::max(count, 0)), items);
  // The lambda refers to the local payload, so the fan-out must be done before this scope ends. It
  // calls MultipleResource rather than UpgradeMultipleResource, which would build the payload
  // again for each device.
  return multi::FanOut(conns, multi::Exchange(asyncHandler_, UpgradeTimeout(), [&](std::uint32_t id) {
                         return request::MultipleResource(id, type, count, payload);
                       }));
}

DeviceHandler& GetDeviceHandler() {
  // Created on the first call, which the language makes safe for several threads at once. The
  // object is never deleted, so it stays usable during static destruction at exit; the exchange is
  // fetched once and kept for good.
  static DefaultDeviceHandler* handler = new DefaultDeviceHandler(command::exchange::GetAsyncCmdHandler());
  return *handler;
}

}  // namespace relvane::proto::command::maintenance
