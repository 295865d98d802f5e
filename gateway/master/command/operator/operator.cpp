// Device operators.

#include "gateway/master/command/domains.h"

#include "gateway/service/operator/impl/operator_impl.h"
#include "service/operator/operator.impl.pb.h"

namespace relvane::gateway::master::command::operator_ {

// Builds the operator command domain from the operator service's implementation and the shared
// kListRows alone, with no rows of its own.
Domain GetDomain() {
  return MakeDomain<qnex::operator_::OperatorCalls>(service::operator_::impl::GetOperatorImpl(), {kListRows});
}

}  // namespace relvane::gateway::master::command::operator_
