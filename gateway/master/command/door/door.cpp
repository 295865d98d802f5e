// Doors: each command acts on the device its request names.

#include "gateway/master/command/domains.h"

#include "gateway/service/door/impl/door_impl.h"
#include "service/door/door.impl.pb.h"

namespace relvane::gateway::master::command::door {

namespace {

constexpr Row kRows[] = {
    {"Unlock", "Cannot unlock"},
    {"Lock", "Cannot lock"},
};

}  // namespace

Domain GetDomain() {
  return MakeDomain<qnex::door::DoorCalls>(service::door::impl::GetDoorImpl(), {kDoorAndLiftRows, kRows});
}

}  // namespace relvane::gateway::master::command::door
