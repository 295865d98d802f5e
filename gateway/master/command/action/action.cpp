// Trigger actions.

#include "gateway/master/command/domains.h"

#include "gateway/service/action/impl/action_impl.h"
#include "service/action/action.impl.pb.h"

namespace relvane::gateway::master::command::action {

// With no table of its own, this domain relies on kConfigRows to name each method Init routes for
// it.
Domain GetDomain() {
  return MakeDomain<qnex::action::TriggerActionCalls>(service::action::impl::GetActionImpl(), {kConfigRows});
}

}  // namespace relvane::gateway::master::command::action
