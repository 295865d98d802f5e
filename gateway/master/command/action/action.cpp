// Trigger actions.

#include "gateway/master/command/domains.h"

#include "gateway/service/action/impl/action.h"
#include "service/action/action.svc.pb.h"

namespace relvane::gateway::master::command::action {

namespace {

constexpr Row kRows[] = {
    {"GetConfig", "Cannot get config"},
    {"SetConfig", "Cannot set config"},
    {"SetConfigMulti", "Cannot set config multi"},
};

}  // namespace

Domain GetDomain() { return MakeDomain<qnex::action::TriggerActionCalls>(service::action::impl::GetActionImpl(), kRows); }

}  // namespace relvane::gateway::master::command::action
