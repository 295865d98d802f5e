#pragma once

// Lifts: their table and live status. The floor commands and the alarm
// command change the stored lift (its floors' state, its alarm flags); an
// unknown lift or a floor beyond the lift's floors is refused with
// kCodeInvalidParam.

#include "tools/devsim/handlers.h"

namespace relvane::tools::devsim {

void InstallLifts(HandlerTable& table);

}  // namespace relvane::tools::devsim
