#pragma once

#include "proto/command/config/data/settings.h"
#include "service/time/time.pb.h"
#include "util/err/error.h"

namespace relvane::gateway::service::time::impl {

// No config, more schedules than the record holds, or a schedule without its
// start or end; the failure is logged.
util::err::Status validateDSTConfig(const qnex::time::DSTConfig* config);

// A fresh record, or the first value that its field cannot hold whole.
util::err::Result<proto::command::config::data::VL2DSTConfig> convertToVL2DSTConfig(
    const qnex::time::DSTConfig& config);
// The schedules the record counts, at most the two it holds.
qnex::time::DSTConfig convertToDSTConfig(const proto::command::config::data::VL2DSTConfig& rec);

}  // namespace relvane::gateway::service::time::impl
