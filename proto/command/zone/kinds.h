#pragma once

// The seven kinds of zone as rows of one table: the zone type, the device
// commands and the texts of each kind. Every zone command is one of a few
// request forms filled from a row; a kind has no code of its own beyond its
// record (data/zone.h, data/blob.h) and how that record is written and read
// (KindOf below).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/command/zone/data/blob.h"
#include "proto/command/zone/data/zone.h"
#include "proto/packet/cmd/cmd.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

namespace relvane::proto::command::zone {

using Command = packet::cmd::Command;

struct Kind {
  data::ZoneType type;
  Command add, get, del, alarm;
  Command clear;  // clear access records; only the anti-passback kinds have it
  // Log lines of the add and get requests ("Add apb zone: {header}"), the
  // contexts of a failed get and of a reply that is no whole record, and the
  // debug line with the number of zones read.
  std::string_view addLog, getLog, cannotGet, invalidData, listLog;
};

namespace cmd = packet::cmd;

inline constexpr Command kNoCommand = static_cast<Command>(0);

inline constexpr Kind kAPB{data::ZoneType::APB,
                           cmd::VL2_CMD_SET_APB_ZONE, cmd::VL2_CMD_GET_APB_ZONE, cmd::VL2_CMD_DEL_APB_ZONE,
                           cmd::VL2_CMD_SET_APB_ZONE_ALARM, cmd::VL2_CMD_CLEAR_APB_ACCESS_RECORD,
                           "Add apb zone", "Get APB zone", "Cannot get APB zone", "Invalid APB zone data",
                           "APB Zone List"};
inline constexpr Kind kTimedAPB{data::ZoneType::TIMED_APB,
                                cmd::VL2_CMD_SET_TIMED_APB_ZONE, cmd::VL2_CMD_GET_TIMED_APB_ZONE,
                                cmd::VL2_CMD_DEL_TIMED_APB_ZONE, cmd::VL2_CMD_SET_TIMED_APB_ZONE_ALARM,
                                cmd::VL2_CMD_CLEAR_TIMED_APB_ACCESS_RECORD,
                                "Add timed zone", "Get Timed APB zone", "Cannot get timed APB zone",
                                "Invalid timed APB zone data", "Timed APB Zone List"};
inline constexpr Kind kFireAlarm{data::ZoneType::FIRE_ALARM,
                                 cmd::VL2_CMD_SET_FIRE_ALARM_ZONE, cmd::VL2_CMD_GET_FIRE_ALARM_ZONE,
                                 cmd::VL2_CMD_DEL_FIRE_ALARM_ZONE, cmd::VL2_CMD_SET_FIRE_ALARM_ZONE_ALARM,
                                 kNoCommand,
                                 "Add fire alarm zone", "Get fire alarm zone", "Cannot get fire alarm zone",
                                 "Invalid fire alarm zone data", "Fire Alarm Zone List"};
inline constexpr Kind kScheduledLock{data::ZoneType::SCHEDULED_LOCK_UNLOCK,
                                     cmd::VL2_CMD_SET_SCHEDULED_LOCK_ZONE, cmd::VL2_CMD_GET_SCHEDULED_LOCK_ZONE,
                                     cmd::VL2_CMD_DEL_SCHEDULED_LOCK_ZONE,
                                     cmd::VL2_CMD_SET_SCHEDULED_LOCK_ZONE_ALARM, kNoCommand,
                                     "Add scheduled lock zone", "Get scheduled lock zone",
                                     "Cannot get scheduled lock zone", "Invalid scheduled lock zone data",
                                     "Scheduled Lock Zone List"};
inline constexpr Kind kIntrusionAlarm{data::ZoneType::INTRUSION_ALARM,
                                      cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE, cmd::VL2_CMD_GET_INTRUSION_ALARM_ZONE,
                                      cmd::VL2_CMD_DEL_INTRUSION_ALARM_ZONE,
                                      cmd::VL2_CMD_SET_INTRUSION_ALARM_ZONE_ALARM, kNoCommand,
                                      "Add intrusion alarm zone", "Get intrusion alarm zone",
                                      "Cannot get intrusion alarm zone", "", "Intrusion Alarm Zone List"};
inline constexpr Kind kInterlock{data::ZoneType::INTERLOCK_ALARM,
                                 cmd::VL2_CMD_SET_INTERLOCK_ZONE, cmd::VL2_CMD_GET_INTERLOCK_ZONE,
                                 cmd::VL2_CMD_DEL_INTERLOCK_ZONE, cmd::VL2_CMD_SET_INTERLOCK_ZONE_ALARM, kNoCommand,
                                 "Add interlock zone", "Get interlock zone", "Cannot get interlock alarm zone", "",
                                 "Interlock Zone List"};
inline constexpr Kind kLiftLock{data::ZoneType::LIFT_LOCK_UNLOCK,
                                cmd::VL2_CMD_SET_LIFT_LOCK_UNLOCK_ZONE, cmd::VL2_CMD_GET_LIFT_LOCK_UNLOCK_ZONE,
                                cmd::VL2_CMD_DEL_LIFT_LOCK_UNLOCK_ZONE, cmd::VL2_CMD_SET_LIFT_LOCK_UNLOCK_ZONE_ALARM,
                                kNoCommand,
                                "Add lift lock zone", "Get lift lock zone", "Cannot get lift lock zone",
                                "Invalid lift lock zone data", "Lift Lock Zone List"};

// The record of a kind: its row, and one zone written to or read from a
// payload. A fixed-size record that breaks off fails with the row's
// invalidData context; the variable images name the part that broke off.
template <typename Z>
struct KindOf;

template <util::record::Record Z, const Kind& K>
struct FixedKind {
  static constexpr const Kind& kKind = K;
  static void Write(util::conv::ByteWriter& w, const Z& zone) { util::record::EncodeTo(w, zone); }
  static util::err::Result<Z> Read(util::conv::ByteReader& r) {
    Z zone{};
    if (auto st = util::record::DecodeFrom(r, zone); !st)
      return util::err::Fail(util::err::Wrap(std::string(K.invalidData), st.error()));
    return zone;
  }
};

template <>
struct KindOf<data::VL2AntiPassbackZone> : FixedKind<data::VL2AntiPassbackZone, kAPB> {};
template <>
struct KindOf<data::VL2TimedAntiPassbackZone> : FixedKind<data::VL2TimedAntiPassbackZone, kTimedAPB> {};
template <>
struct KindOf<data::VL2FireAlarmZone> : FixedKind<data::VL2FireAlarmZone, kFireAlarm> {};
template <>
struct KindOf<data::VL2ScheduledLockUnlockZone> : FixedKind<data::VL2ScheduledLockUnlockZone, kScheduledLock> {};
template <>
struct KindOf<data::VL2LiftLockUnlockZone> : FixedKind<data::VL2LiftLockUnlockZone, kLiftLock> {};

template <>
struct KindOf<data::VL2IntrusionAlarmZoneBlob> {
  static constexpr const Kind& kKind = kIntrusionAlarm;
  static void Write(util::conv::ByteWriter& w, const data::VL2IntrusionAlarmZoneBlob& zone) {
    data::marshallIntrusionBlob(zone, w);
  }
  static util::err::Result<data::VL2IntrusionAlarmZoneBlob> Read(util::conv::ByteReader& r) {
    return data::unmarshallIntrusionBlob(r);
  }
};
template <>
struct KindOf<data::VL2InterlockZoneBlob> {
  static constexpr const Kind& kKind = kInterlock;
  static void Write(util::conv::ByteWriter& w, const data::VL2InterlockZoneBlob& zone) {
    data::marshallInterlockBlob(zone, w);
  }
  static util::err::Result<data::VL2InterlockZoneBlob> Read(util::conv::ByteReader& r) {
    return data::unmarshallInterlockBlob(r);
  }
};

// The zones of a get reply, back to back until the payload is used up; the
// first zone that breaks off fails the whole reading.
template <typename Z>
util::err::Result<std::vector<Z>> ReadZones(util::conv::ByteSpan payload) {
  std::vector<Z> zones;
  util::conv::ByteReader r(payload);
  while (!r.Empty()) {
    auto z = KindOf<Z>::Read(r);
    if (!z) return std::unexpected(z.error());
    zones.push_back(std::move(*z));
  }
  return zones;
}

template <typename Z>
util::conv::Bytes WriteZones(std::span<const Z> zones) {
  util::conv::ByteWriter w;
  for (const auto& z : zones) KindOf<Z>::Write(w, z);
  return w.Take();
}

}  // namespace relvane::proto::command::zone
