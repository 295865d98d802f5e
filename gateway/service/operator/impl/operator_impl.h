#pragma once

#include "service/operator/operator.svc.pb.h"

namespace relvane::gateway::service::operator_::impl {

// The operator service: one operation per call of qnex.operator.Operator.
using OperatorImpl = qnex::operator_::OperatorImpl;

}  // namespace relvane::gateway::service::operator_::impl
