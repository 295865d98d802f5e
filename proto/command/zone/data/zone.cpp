/*
 * Turns zone types and zone statuses into the names used in logs, with a numeric fallback for
 * values that have no name.
 */
#include "proto/command/zone/data/zone.h"

namespace relvane::proto::command::zone::data {

std::string String(ZoneType t) {
  switch (t) {
    case ZoneType::APB: return "VL2_ZONE_APB";
    case ZoneType::TIMED_APB: return "VL2_ZONE_TIMED_APB";
    case ZoneType::FIRE_ALARM: return "VL2_ZONE_FIRE_ALARM";
    case ZoneType::SCHEDULED_LOCK_UNLOCK: return "VL2_ZONE_SCHEDULED_LOCK_UNLOCK";
    case ZoneType::INTRUSION_ALARM: return "VL2_ZONE_INTRUSION_ALARM";
    case ZoneType::INTERLOCK_ALARM: return "VL2_ZONE_INTERLOCK_ALARM";
    // The cast is needed: formatting t itself would go through the formatter in zone.h, which
    // calls String again without end.
    default: return fmt::format("ZoneType({})", static_cast<unsigned>(t));
  }
}

std::string String(ZoneStatus s) {
  switch (s) {
    case ZoneStatus::NORMAL: return "VL2_ZONE_STATUS_NORMAL";
    case ZoneStatus::ALARM: return "VL2_ZONE_STATUS_ALARM";
    case ZoneStatus::SCHEDULED_LOCKED: return "VL2_ZONE_STATUS_SCHEDULED_LOCKED";
    case ZoneStatus::SCHEDULED_UNLOCKED: return "VL2_ZONE_STATUS_SCHEDULED_UNLOCKED";
    case ZoneStatus::ARM: return "VL2_ZONE_STATUS_ARM";
    // The cases match whole values, not single bits: ALARM with ARM is 1 + 8 and prints
    // "ZoneStatus(9)".
    default: return fmt::format("ZoneStatus({})", static_cast<unsigned>(s));
  }
}

}  // namespace relvane::proto::command::zone::data
