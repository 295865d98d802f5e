#pragma once

#include "proto/command/config/data/status.h"
#include "service/status/status.pb.h"
#include "util/err/error.h"

namespace relvane::gateway::service::status::impl {

// No config, an entry with more than 3 signals, or an entry for a state the
// record has no slot for (DeviceCall::InvalidArgument logs the refusal).
util::err::Status validateStatusConfig(const qnex::status::StatusConfig* config);

// A fresh record: the states the message names get their entries, every
// other state none. The checks above and any value that its field cannot
// hold whole fail it.
util::err::Result<proto::command::config::data::VL2StatusConfig> convertToVL2StatusConfig(
    const qnex::status::StatusConfig& config);
util::err::Result<proto::command::config::data::VL2LEDStatus> convertToVL2LEDStatus(
    const qnex::status::LEDStatus& status);
util::err::Result<proto::command::config::data::VL2BuzzerStatus> convertToVL2BuzzerStatus(
    const qnex::status::BuzzerStatus& status);

// The enabled states in ascending order, each with its non-empty signals.
qnex::status::StatusConfig convertToStatusConfig(const proto::command::config::data::VL2StatusConfig& rec);
qnex::status::BuzzerStatus convertToBuzzerStatus(std::uint32_t state,
                                                 const proto::command::config::data::VL2BuzzerStatus& rec);

}  // namespace relvane::gateway::service::status::impl
