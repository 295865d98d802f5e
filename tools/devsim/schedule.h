#pragma once

// Schedules and holiday groups, each a table of its own.

#include "tools/devsim/handlers.h"

namespace relvane::tools::devsim {

void InstallSchedules(HandlerTable& table);

}  // namespace relvane::tools::devsim
