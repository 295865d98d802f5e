#pragma once

#include "service/finger/finger.svc.pb.h"

namespace relvane::gateway::service::finger::impl {

// The fingerprint service: one operation per call of qnex.finger.Finger.
using FingerImpl = qnex::finger::FingerImpl;

}  // namespace relvane::gateway::service::finger::impl
