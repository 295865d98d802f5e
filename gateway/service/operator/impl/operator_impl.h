#pragma once

#include "service/operator/operator.impl.pb.h"

namespace relvane::gateway::service::operator_::impl {

// The operator service: one operation per call of qnex.operator.Operator.
using OperatorImpl = qnex::operator_::OperatorImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
OperatorImpl& GetOperatorImpl();

}  // namespace relvane::gateway::service::operator_::impl
