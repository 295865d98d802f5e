#pragma once

#include <cstdint>
#include <vector>

#include "proto/command/config/config.h"
#include "proto/command/config/data/records.h"
#include "service/rs485/rs485.pb.h"

// The RS-485 settings and slave lists between the API and the device
// records. Counts read from a device are used only up to the record's room.
namespace relvane::gateway::service::rs485::impl {

using proto::command::config::RS485Configs;
using proto::command::config::data::VL2RS485Config;
using proto::command::config::data::VL2RS485ConfigEx;
using proto::command::config::data::VL2RS485SlaveDevice;
using proto::command::config::data::VL2RS485SlaveDeviceEx;

// A channel number that names no channel.
inline constexpr std::uint32_t kNoChannel = 0xFF;

// The configuration from the legacy record when the read gave one, else from
// the extended record.
qnex::rs485::RS485Config convertToConfig(const RS485Configs& records);

// The slaves the records list, channel by channel.
std::vector<qnex::rs485::SlaveDeviceInfo> convertToSlaves(const RS485Configs& records);

// One slave entry; `channel` kNoChannel: 0 for a legacy entry, the entry's
// own channel for an extended one.
qnex::rs485::SlaveDeviceInfo convertFromSlave(const VL2RS485SlaveDevice& entry, std::uint32_t channel);
qnex::rs485::SlaveDeviceInfo convertFromSlaveEx(const VL2RS485SlaveDeviceEx& entry, std::uint32_t channel);

// The entries of a request, in its order (the legacy entry has no channel);
// a type or channel that its field cannot hold fails.
util::err::Result<std::vector<VL2RS485SlaveDevice>> convertSlaveInfoToVL2Slave(
    const google::protobuf::RepeatedPtrField<qnex::rs485::SlaveDeviceInfo>& infos);
util::err::Result<std::vector<VL2RS485SlaveDeviceEx>> convertSlaveInfoToVL2SlaveEx(
    const google::protobuf::RepeatedPtrField<qnex::rs485::SlaveDeviceInfo>& infos);

// A list of slaves naming one device twice with different entries (of
// either record kind): the device would keep one of them. "RS485 device
// <id> is given twice"; two equal entries are one. `legacy` and `ex` are the
// two conversions of one list.
util::err::Status checkSlavesOnce(const std::vector<VL2RS485SlaveDevice>& legacy,
                                  const std::vector<VL2RS485SlaveDeviceEx>& ex);

// The request's channels written over the device's records; everything the
// request does not set stays as the device sent it. Validated first; a
// channel, mode, format, id or exception code that its field cannot hold
// whole fails, and the record is then not to be written.
util::err::Status convertToVL2Config(const qnex::rs485::RS485Config& config, VL2RS485Config& rec);
util::err::Status convertToVL2ConfigEx(const qnex::rs485::RS485Config& config, VL2RS485ConfigEx& rec);

// The checks of the conversions that do not depend on the device's record
// kind, before any device is contacted.
util::err::Status checkConfigFields(const qnex::rs485::RS485Config& config);

// The channel count each record takes from a request: 1 for a legacy device,
// 5 for an extended one. Failures are written to the error log.
inline constexpr std::size_t kMaxChannels = 1;
inline constexpr std::size_t kMaxChannelsEx = 5;
util::err::Status validateConfig(const qnex::rs485::RS485Config* config, std::size_t maxChannels);

}  // namespace relvane::gateway::service::rs485::impl
