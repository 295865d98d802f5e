#pragma once

#include "service/time/time.impl.pb.h"

namespace relvane::gateway::service::time::impl {

// The time service: one operation per call of qnex.time.Time.
using TimeImpl = qnex::time::TimeImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
TimeImpl& GetTimeImpl();

}  // namespace relvane::gateway::service::time::impl
