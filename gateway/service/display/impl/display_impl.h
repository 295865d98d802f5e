#pragma once

#include "service/display/display.impl.pb.h"

namespace relvane::gateway::service::display::impl {

// The display service: one operation per call of qnex.display.Display.
using DisplayImpl = qnex::display::DisplayImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
DisplayImpl& GetDisplayImpl();

}  // namespace relvane::gateway::service::display::impl
