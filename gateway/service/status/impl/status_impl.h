#pragma once

#include "service/status/status.impl.pb.h"

namespace relvane::gateway::service::status::impl {

// The status-signal service: one operation per call of qnex.status.Status.
using StatusImpl = qnex::status::StatusImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
StatusImpl& GetStatusImpl();

}  // namespace relvane::gateway::service::status::impl
