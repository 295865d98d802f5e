#pragma once

#include "gateway/service/wiegand/impl/wiegand_impl.h"

namespace relvane::gateway::service::wiegand {

// Forwards every call to the implementation with the request alone.
using wiegandServer = qnex::wiegand::WiegandAdapter<impl::WiegandImpl>;

}  // namespace relvane::gateway::service::wiegand
