#pragma once

#include "service/time/time.svc.pb.h"

namespace relvane::gateway::service::time::impl {

// The time service: one operation per call of qnex.time.Time.
using TimeImpl = qnex::time::TimeImpl;

}  // namespace relvane::gateway::service::time::impl
