#pragma once

#include "service/voip/voip.svc.pb.h"

namespace relvane::gateway::service::voip::impl {

// The VoIP service: one operation per call of qnex.voip.VOIP.
using VoipImpl = qnex::voip::VOIPImpl;

}  // namespace relvane::gateway::service::voip::impl
