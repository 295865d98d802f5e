// Lifts of access control (lift zones are a domain of their own): each command
// acts on the device its request names.

#include "gateway/master/command/domains.h"

#include "gateway/service/lift/impl/lift.h"
#include "service/lift/lift.svc.pb.h"

namespace relvane::gateway::master::command::lift {

namespace {

constexpr Row kRows[] = {
    {"GetList", "Cannot get list"},
    {"GetStatus", "Cannot get status"},
    {"Add", "Cannot add"},
    {"Delete", "Cannot delete"},
    {"DeleteAll", "Cannot delete all"},
    {"Activate", "Cannot activate"},
    {"Deactivate", "Cannot deactivate"},
    {"Release", "Cannot release"},
    {"SetAlarm", "Cannot set alarm"},
};

}  // namespace

Domain GetDomain() { return MakeDomain<qnex::lift::LiftCalls>(service::lift::impl::GetLiftImpl(), kRows); }

}  // namespace relvane::gateway::master::command::lift
