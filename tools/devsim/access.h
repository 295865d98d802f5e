#pragma once

// Access groups, access levels and floor levels, each a table of its own.

#include "tools/devsim/handlers.h"

namespace relvane::tools::devsim {

void InstallAccess(HandlerTable& table);

}  // namespace relvane::tools::devsim
