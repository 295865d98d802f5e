#pragma once

#include "proto/command/config/data/settings.h"
#include "service/system/system.pb.h"

namespace relvane::gateway::service::system::impl {

// A fresh record: every byte the message does not carry is 0. A camera
// frequency that its field cannot hold fails.
util::err::Result<proto::command::config::data::VL2SystemConfig> convertToVL2SystemConfig(
    const qnex::system::SystemConfig& config);
// A flag reads true only when its byte is exactly 1.
qnex::system::SystemConfig convertToSystemConfig(const proto::command::config::data::VL2SystemConfig& rec);

}  // namespace relvane::gateway::service::system::impl
