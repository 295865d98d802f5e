#pragma once

#include "gateway/service/rs485/impl/rs485_impl.h"

namespace relvane::gateway::service::rs485 {

// Forwards every call to the implementation with the request alone.
using rs485Server = qnex::rs485::RS485Adapter<impl::RS485Impl>;

}  // namespace relvane::gateway::service::rs485
