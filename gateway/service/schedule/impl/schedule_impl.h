#pragma once

#include "service/schedule/schedule.svc.pb.h"

namespace relvane::gateway::service::schedule::impl {

// The schedule service: one operation per call of qnex.schedule.Schedule.
using ScheduleImpl = qnex::schedule::ScheduleImpl;

}  // namespace relvane::gateway::service::schedule::impl
