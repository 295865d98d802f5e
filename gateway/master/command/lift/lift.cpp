// Lifts of access control (lift zones are a domain of their own): each command
// acts on the device its request names.

#include "gateway/master/command/domains.h"

#include "gateway/service/lift/impl/lift_impl.h"
#include "service/lift/lift.impl.pb.h"

namespace relvane::gateway::master::command::lift {

namespace {

constexpr Row kRows[] = {
    {"Activate", "Cannot activate"},
    {"Deactivate", "Cannot deactivate"},
};

}  // namespace

Domain GetDomain() {
  return MakeDomain<qnex::lift::LiftCalls>(service::lift::impl::GetLiftImpl(), {kDoorAndLiftRows, kRows});
}

}  // namespace relvane::gateway::master::command::lift
