#pragma once

#include "service/display/display.svc.pb.h"

namespace relvane::gateway::service::display::impl {

// The display service: one operation per call of qnex.display.Display.
using DisplayImpl = qnex::display::DisplayImpl;

}  // namespace relvane::gateway::service::display::impl
