#pragma once

#include "service/lift/lift.impl.pb.h"

namespace relvane::gateway::service::lift::impl {

// The lift service: one operation per call of qnex.lift.Lift.
using LiftImpl = qnex::lift::LiftImpl;

// The process-wide instance, wired to the process-wide device manager and
// lift command handler on first use.
LiftImpl& GetLiftImpl();

}  // namespace relvane::gateway::service::lift::impl
