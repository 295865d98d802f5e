#pragma once

#include "gateway/service/checked.h"

// The seven zone kinds between the API and the device records, one row per
// kind: its service interface and messages, its record, the validation of
// an Add and the two conversions. The service (zone_service.h) is the same
// for every row.
//
// Validation: the counts of each zone against the record's capacity (the
// kind's "Too many <what>: %v > %v" texts, zone by zone, first failure
// wins), then every number that travels in a narrower record field
// ("Too large zones[i].<field>: %v > %v"): a value the field cannot hold
// would reach the device as its low bits only, another port or event than
// the client named.

#include <google/protobuf/repeated_field.h>

#include "proto/command/zone/data/blob.h"
#include "proto/command/zone/data/zone.h"
#include "service/apbZone/apb_zone.impl.pb.h"
#include "service/fireZone/fire_zone.impl.pb.h"
#include "service/interlockZone/interlock_zone.impl.pb.h"
#include "service/intrusionZone/intrusion_zone.impl.pb.h"
#include "service/liftZone/lift_zone.impl.pb.h"
#include "service/lockZone/lock_zone.impl.pb.h"
#include "service/timedApbZone/timed_apb_zone.impl.pb.h"
#include "service/zone/zone.pb.h"
#include "util/err/error.h"

namespace relvane::gateway::service::zone::impl {

namespace data = proto::command::zone::data;

template <typename M>
using Zones = google::protobuf::RepeatedPtrField<M>;

qnex::zone::ZoneStatus convertToZoneStatus(const data::VL2ZoneStatus& record);

// The request and response messages every zone service has.
#define RELVANE_ZONE_MESSAGES(ns)                    \
  using ZoneInfo = ns::ZoneInfo;                     \
  using GetRequest = ns::GetRequest;                 \
  using GetResponse = ns::GetResponse;               \
  using GetStatusRequest = ns::GetStatusRequest;     \
  using GetStatusResponse = ns::GetStatusResponse;   \
  using AddRequest = ns::AddRequest;                 \
  using AddResponse = ns::AddResponse;               \
  using DeleteRequest = ns::DeleteRequest;           \
  using DeleteResponse = ns::DeleteResponse;         \
  using DeleteAllRequest = ns::DeleteAllRequest;     \
  using DeleteAllResponse = ns::DeleteAllResponse;   \
  using SetAlarmRequest = ns::SetAlarmRequest;       \
  using SetAlarmResponse = ns::SetAlarmResponse;

#define RELVANE_ZONE_ROW(ns, iface, rec)                                  \
  using Interface = ns::iface;                                               \
  using Record = rec;                                                        \
  RELVANE_ZONE_MESSAGES(ns)                                                  \
  static util::err::Status Validate(const Zones<ZoneInfo>& zones);           \
  static util::err::Result<Record> ToRecord(const ZoneInfo& info);          \
  static ZoneInfo FromRecord(const Record& image);

struct APBRow {
  RELVANE_ZONE_ROW(qnex::apb_zone, APBZoneImpl, data::VL2AntiPassbackZone)
};
struct TimedAPBRow {
  RELVANE_ZONE_ROW(qnex::timed_apb_zone, TimedAPBZoneImpl, data::VL2TimedAntiPassbackZone)
};
struct FireAlarmRow {
  RELVANE_ZONE_ROW(qnex::fire_zone, FireAlarmZoneImpl, data::VL2FireAlarmZone)
};
struct LockRow {
  RELVANE_ZONE_ROW(qnex::lock_zone, LockZoneImpl, data::VL2ScheduledLockUnlockZone)
};
struct LiftRow {
  RELVANE_ZONE_ROW(qnex::lift_zone, LiftZoneImpl, data::VL2LiftLockUnlockZone)
};
struct IntrusionAlarmRow {
  RELVANE_ZONE_ROW(qnex::intrusion_zone, IntrusionAlarmZoneImpl, data::VL2IntrusionAlarmZoneBlob)
};
struct InterlockRow {
  RELVANE_ZONE_ROW(qnex::interlock_zone, InterlockZoneImpl, data::VL2InterlockZoneBlob)
};

#undef RELVANE_ZONE_ROW
#undef RELVANE_ZONE_MESSAGES

}  // namespace relvane::gateway::service::zone::impl
