#pragma once

#include "service/finger/finger.impl.pb.h"

namespace relvane::gateway::service::finger::impl {

// The fingerprint service: one operation per call of qnex.finger.Finger.
using FingerImpl = qnex::finger::FingerImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
FingerImpl& GetFingerImpl();

}  // namespace relvane::gateway::service::finger::impl
