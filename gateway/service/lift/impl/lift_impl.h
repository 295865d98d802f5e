#pragma once

#include "service/lift/lift.svc.pb.h"

namespace relvane::gateway::service::lift::impl {

// The lift service: one operation per call of qnex.lift.Lift.
using LiftImpl = qnex::lift::LiftImpl;

}  // namespace relvane::gateway::service::lift::impl
