#pragma once

#include "service/schedule/schedule.impl.pb.h"

namespace relvane::gateway::service::schedule::impl {

// The schedule service: one operation per call of qnex.schedule.Schedule.
using ScheduleImpl = qnex::schedule::ScheduleImpl;

// The process-wide instance, wired to the process-wide device manager and
// schedule command handler on first use.
ScheduleImpl& GetScheduleImpl();

}  // namespace relvane::gateway::service::schedule::impl
