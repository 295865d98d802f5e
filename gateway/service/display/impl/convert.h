#pragma once

#include "proto/command/config/data/settings.h"
#include "service/display/display.pb.h"
#include "util/err/error.h"

namespace relvane::gateway::service::display::impl {

// No config, volume over 100, menu time-out over 255 s, message time-out
// outside 500..5000 ms; the failure is logged.
util::err::Status validateDisplayConfig(const qnex::display::DisplayConfig* config);

// A fresh record; the fields the message does not carry stay 0. A value that
// its field cannot hold whole fails.
util::err::Result<proto::command::config::data::VL2DisplayConfig> convertToVL2DisplayConfig(
    const qnex::display::DisplayConfig& config);
qnex::display::DisplayConfig convertToDisplayConfig(const proto::command::config::data::VL2DisplayConfig& rec);

}  // namespace relvane::gateway::service::display::impl
