#pragma once

#include "gateway/service/operator/impl/operator_impl.h"

namespace relvane::gateway::service::operator_ {

// Forwards every call to the implementation with the request alone.
using operatorServer = qnex::operator_::OperatorAdapter<impl::OperatorImpl>;

}  // namespace relvane::gateway::service::operator_
