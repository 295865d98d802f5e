#pragma once

#include "service/system/system.svc.pb.h"

namespace relvane::gateway::service::system::impl {

// The system settings service: one operation per call of qnex.system.System.
using SystemImpl = qnex::system::SystemImpl;

}  // namespace relvane::gateway::service::system::impl
