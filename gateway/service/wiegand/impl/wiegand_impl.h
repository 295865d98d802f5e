#pragma once

#include "service/wiegand/wiegand.impl.pb.h"

namespace relvane::gateway::service::wiegand::impl {

// The Wiegand service: one operation per call of qnex.wiegand.Wiegand.
using WiegandImpl = qnex::wiegand::WiegandImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
WiegandImpl& GetWiegandImpl();

}  // namespace relvane::gateway::service::wiegand::impl
