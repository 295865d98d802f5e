#pragma once

#include "gateway/service/schedule/impl/schedule_impl.h"

namespace relvane::gateway::service::schedule {

// Forwards every call to the implementation with the request alone.
using scheduleServer = qnex::schedule::ScheduleAdapter<impl::ScheduleImpl>;

}  // namespace relvane::gateway::service::schedule
