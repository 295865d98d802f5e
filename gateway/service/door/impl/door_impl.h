#pragma once

#include "service/door/door.impl.pb.h"

namespace relvane::gateway::service::door::impl {

// The door service: one operation per call of qnex.door.Door.
using DoorImpl = qnex::door::DoorImpl;

// The process-wide instance, wired to the process-wide device manager and
// door command handler on first use.
DoorImpl& GetDoorImpl();

}  // namespace relvane::gateway::service::door::impl
