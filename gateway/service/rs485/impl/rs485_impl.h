#pragma once

#include "service/rs485/rs485.impl.pb.h"

namespace relvane::gateway::service::rs485::impl {

// The RS-485 service: one operation per call of qnex.rs485.RS485.
using RS485Impl = qnex::rs485::RS485Impl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
RS485Impl& GetRS485Impl();

}  // namespace relvane::gateway::service::rs485::impl
