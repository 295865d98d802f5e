#pragma once

// The master's domain adapters. Each is a table of rows in its own directory,
// bound to the process-wide implementation the RPC server uses; a new domain
// adds its line here and in Domains().

#include "gateway/master/command/route.h"

namespace relvane::gateway::master::command {

// Rows that several domains share word for word.

// One configuration read and written on one device or on several.
inline constexpr Row kConfigRows[] = {
    {"GetConfig", "Cannot get config"},
    {"SetConfig", "Cannot set config"},
    {"SetConfigMulti", "Cannot set config multi"},
};

// A list of records on the device: read, added to, deleted from, emptied.
inline constexpr Row kListRows[] = {
    {"GetList", "Cannot get list"},
    {"Add", "Cannot add"},
    {"AddMulti", "Cannot add multi"},
    {"Delete", "Cannot delete"},
    {"DeleteMulti", "Cannot delete multi"},
    {"DeleteAll", "Cannot delete all"},
    {"DeleteAllMulti", "Cannot delete all multi"},
};

// Doors and lifts, each on the one device its request names.
inline constexpr Row kDoorAndLiftRows[] = {
    {"GetList", "Cannot get list"},
    {"GetStatus", "Cannot get status"},
    {"Add", "Cannot add"},
    {"Delete", "Cannot delete"},
    {"DeleteAll", "Cannot delete all"},
    {"Release", "Cannot release"},
    {"SetAlarm", "Cannot set alarm"},
};

// Zones of every kind, each command on the one device its request names.
inline constexpr Row kZoneRows[] = {
    {"Get", "Cannot get"},
    {"GetStatus", "Cannot get status"},
    {"Add", "Cannot add"},
    {"Delete", "Cannot delete"},
    {"DeleteAll", "Cannot delete all"},
    {"SetAlarm", "Cannot set alarm"},
};

// Anti-passback zones, timed or not: clearing the access records of a zone.
inline constexpr Row kZoneClearRows[] = {
    {"Clear", "Cannot clear"},
    {"ClearAll", "Cannot clear all"},
};

namespace connect { Domain GetDomain(); }
namespace device { Domain GetDomain(); }
namespace event { Domain GetDomain(); }
namespace user { Domain GetDomain(); }
namespace card { Domain GetDomain(); }
namespace finger { Domain GetDomain(); }
namespace face { Domain GetDomain(); }
namespace schedule { Domain GetDomain(); }
namespace tna { Domain GetDomain(); }
namespace access { Domain GetDomain(); }
namespace door { Domain GetDomain(); }
namespace display { Domain GetDomain(); }
namespace auth { Domain GetDomain(); }
namespace wiegand { Domain GetDomain(); }
namespace status { Domain GetDomain(); }
namespace action { Domain GetDomain(); }
namespace network { Domain GetDomain(); }
namespace time { Domain GetDomain(); }
namespace system { Domain GetDomain(); }
namespace rs485 { Domain GetDomain(); }
namespace lift { Domain GetDomain(); }
namespace zone::apb { Domain GetDomain(); }
namespace zone::timed { Domain GetDomain(); }
namespace zone::fire { Domain GetDomain(); }
namespace zone::intrusion { Domain GetDomain(); }
namespace zone::interlock { Domain GetDomain(); }
namespace zone::lock { Domain GetDomain(); }
namespace zone::lift { Domain GetDomain(); }
namespace thermal { Domain GetDomain(); }
namespace operator_ { Domain GetDomain(); }
namespace voip { Domain GetDomain(); }
namespace rtsp { Domain GetDomain(); }
namespace udp { Domain GetDomain(); }

}  // namespace relvane::gateway::master::command
