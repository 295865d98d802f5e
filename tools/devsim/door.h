#pragma once

// Doors: their table, their live status, and the lock, unlock, release and
// alarm commands, which change the status of stored doors (a door that is
// not stored is refused with kCodeInvalidParam).

#include "tools/devsim/handlers.h"

namespace relvane::tools::devsim {

void InstallDoors(HandlerTable& table);

}  // namespace relvane::tools::devsim
