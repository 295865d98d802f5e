#pragma once

#include "service/status/status.svc.pb.h"

namespace relvane::gateway::service::status::impl {

// The status-signal service: one operation per call of qnex.status.Status.
using StatusImpl = qnex::status::StatusImpl;

}  // namespace relvane::gateway::service::status::impl
