#pragma once

#include "service/system/system.impl.pb.h"

namespace relvane::gateway::service::system::impl {

// The system settings service: one operation per call of qnex.system.System.
using SystemImpl = qnex::system::SystemImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
SystemImpl& GetSystemImpl();

}  // namespace relvane::gateway::service::system::impl
