#pragma once

#include "service/wiegand/wiegand.svc.pb.h"

namespace relvane::gateway::service::wiegand::impl {

// The Wiegand service: one operation per call of qnex.wiegand.Wiegand.
using WiegandImpl = qnex::wiegand::WiegandImpl;

}  // namespace relvane::gateway::service::wiegand::impl
