#pragma once

#include "gateway/service/voip/impl/voip_impl.h"

namespace relvane::gateway::service::voip {

// Forwards every call to the implementation with the request alone.
using voipServer = qnex::voip::VOIPAdapter<impl::VoipImpl>;

}  // namespace relvane::gateway::service::voip
