#pragma once

#include "service/door/door.svc.pb.h"

namespace relvane::gateway::service::door::impl {

// The door service: one operation per call of qnex.door.Door.
using DoorImpl = qnex::door::DoorImpl;

}  // namespace relvane::gateway::service::door::impl
