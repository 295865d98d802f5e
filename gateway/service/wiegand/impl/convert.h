#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/command/config/data/wiegand.h"
#include "service/wiegand/wiegand.pb.h"
#include "util/err/error.h"

// The Wiegand settings between the API and the device records. In the API a
// format field is a bit list, one byte per frame bit (1 marks the bit); in
// the records it is a 256-bit mask holding the frame's bits right-aligned:
// entry i of a frame of n bits is mask position 256 - n + i.
namespace relvane::gateway::service::wiegand::impl {

using proto::command::config::data::VL2WiegandConfig;
using proto::command::config::data::VL2WiegandDeviceConfig;
using proto::command::config::data::VL2WiegandFormat;
using proto::command::config::data::VL2WiegandMultiConfig;

// The format slots of the multi-format record.
inline constexpr std::size_t kMaxSlots = VL2WiegandMultiConfig::kSlots;

// The bit list of a mask for a frame of `length` bits (at most 256); empty,
// not `length` zeros, when no bit is set.
std::string getBitArray(const VL2WiegandFormat::Mask& mask, std::uint32_t length);

// A format that its record cannot hold whole (a parity position or type
// beyond a byte) fails.
util::err::Result<VL2WiegandFormat> convertToVL2WiegandFormat(const qnex::wiegand::WiegandFormat& format);
qnex::wiegand::WiegandFormat convertToWiegandFormat(std::uint32_t formatID, const VL2WiegandFormat& rec);

// The records of a validated configuration: the single-format form (one card
// format, nothing else) has no multi-format record. A value that its field
// cannot hold whole (the fail code, a pulse width, ...) fails.
using WiegandRecords = std::pair<VL2WiegandConfig, std::optional<VL2WiegandMultiConfig>>;
util::err::Result<WiegandRecords> convertToVL2WiegandConfig(const qnex::wiegand::WiegandConfig& config);

// The configuration from both records. A format longer than 256 bits or a
// CSN index beyond the 15 slots cannot be shown and fails the conversion.
util::err::Result<qnex::wiegand::WiegandConfig> convertToWiegandConfig(const VL2WiegandConfig& config,
                                                                       const VL2WiegandMultiConfig& multi);

// Null: no configuration in the request. Failures are written to the error log.
util::err::Status validateWiegandConfig(const qnex::wiegand::WiegandConfig* config);
util::err::Status validateWiegandFormat(const qnex::wiegand::WiegandFormat& format);

// A Wiegand device's settings; a part without a device id reads as absent.
util::err::Result<VL2WiegandDeviceConfig> convertToDeviceConfig(const qnex::wiegand::WiegandDeviceInfo& info);
qnex::wiegand::WiegandDeviceInfo convertToWiegandDevice(std::uint32_t deviceID, const VL2WiegandDeviceConfig& rec);
util::err::Status validateWiegandDevice(const google::protobuf::RepeatedPtrField<qnex::wiegand::WiegandDeviceInfo>& infos);
// A device list naming one device twice with different settings (`configs`
// are the list's conversions, in its order): the parent keeps one device of
// an id, so one of them would not be written. "Wiegand device <id> is given
// twice"; two equal entries are one.
util::err::Status checkDevicesOnce(const google::protobuf::RepeatedPtrField<qnex::wiegand::WiegandDeviceInfo>& infos,
                                   const std::vector<VL2WiegandDeviceConfig>& configs);

}  // namespace relvane::gateway::service::wiegand::impl
