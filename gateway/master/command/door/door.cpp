// Doors: each command acts on the device its request names.

#include "gateway/master/command/domains.h"

#include "gateway/service/door/impl/door.h"
#include "service/door/door.svc.pb.h"

namespace relvane::gateway::master::command::door {

namespace {

constexpr Row kRows[] = {
    {"GetList", "Cannot get list"},
    {"GetStatus", "Cannot get status"},
    {"Add", "Cannot add"},
    {"Delete", "Cannot delete"},
    {"DeleteAll", "Cannot delete all"},
    {"Unlock", "Cannot unlock"},
    {"Lock", "Cannot lock"},
    {"Release", "Cannot release"},
    {"SetAlarm", "Cannot set alarm"},
};

}  // namespace

Domain GetDomain() { return MakeDomain<qnex::door::DoorCalls>(service::door::impl::GetDoorImpl(), kRows); }

}  // namespace relvane::gateway::master::command::door
