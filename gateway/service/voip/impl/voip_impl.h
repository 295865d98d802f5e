#pragma once

#include "service/voip/voip.impl.pb.h"

namespace relvane::gateway::service::voip::impl {

// The VoIP service: one operation per call of qnex.voip.VOIP.
using VoipImpl = qnex::voip::VOIPImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
VoipImpl& GetVoipImpl();

}  // namespace relvane::gateway::service::voip::impl
