/*
 * Translates access groups, access levels and floor levels between API messages and fixed-size
 * device records. Towards the device, one Checked per record gathers label, count and width
 * failures while the fields are filled, and Finish then yields either the record or the error.
 * Towards the client the conversions have no error path and copy just the slots in use.
 * CheckFloorLevels works on the messages alone and can name the exact place of a floor index that
 * is too wide.
 */
#include "gateway/service/access/impl/convert.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "gateway/service/checked.h"

namespace relvane::gateway::service::access::impl {

util::err::Result<data::VL2AccessGroup> convertToVL2AccessGroup(const qnex::access::AccessGroup& g) {
  data::VL2AccessGroup r;
  Checked in;
  r.ID = g.id();
  in.SetLabel(r.Name, g.name());
  const auto n = in.Count(fmt::format("access levels for the access group {}", g.id()), g.levelids(), data::kMaxEntries);
  in.Set(r.NumAccessLevels, "access levels", n);
  // The copy runs before Finish reports a refused list, so n has to stay within both the list and
  // the record's slots at this point.
  std::copy_n(g.levelids().begin(), n, r.AccessLevels.begin());
  return std::move(in).Finish(r);
}

util::err::Result<data::VL2AccessLevel> convertToVL2AccessLevel(const qnex::access::AccessLevel& l) {
  data::VL2AccessLevel r;
  Checked in;
  r.ID = l.id();
  in.SetLabel(r.Name, l.name());
  const auto n = in.Count(fmt::format("schedules for the access level {}", l.id()), l.doorschedules(), data::kMaxEntries);
  in.Set(r.NumDoorSchedules, "door schedules", n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = At(l.doorschedules(), i);
    r.DoorSchedules[i] = {.DoorID = s.doorid(), .ScheduleID = s.scheduleid()};
  }
  return std::move(in).Finish(r);
}

util::err::Result<data::VL2FloorLevel> convertToVL2FloorLevel(const qnex::access::FloorLevel& l) {
  data::VL2FloorLevel r;
  Checked in;
  r.ID = l.id();
  in.SetLabel(r.Name, l.name());
  const auto n = in.Count(fmt::format("schedules for the floor level {}", l.id()), l.floorschedules(), data::kMaxEntries);
  in.Set(r.NumFloorSchedules, "floor schedules", n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = At(l.floorschedules(), i);
    auto& out = r.FloorSchedules[i];
    out.LiftID = s.liftid();
    // The record field has 16 bits, so this value goes through the check while the two ids are
    // assigned directly. A plain assignment would turn 65536 into floor 0.
    in.Set(out.FloorIndex, "floorIndex", s.floorindex());
    out.ScheduleID = s.scheduleid();
  }
  return std::move(in).Finish(r);
}

qnex::access::AccessGroup convertToAccessGroup(const data::VL2AccessGroup& r) {
  qnex::access::AccessGroup g;
  g.set_id(r.ID);
  g.set_name(r.Name.Text());
  // The count comes from the device, so Used bounds it: a count of 200 gives 128 ids, not a read
  // past the array.
  for (auto id : util::record::Used(r.AccessLevels, r.NumAccessLevels)) g.add_levelids(id);
  return g;
}

qnex::access::AccessLevel convertToAccessLevel(const data::VL2AccessLevel& r) {
  qnex::access::AccessLevel l;
  l.set_id(r.ID);
  l.set_name(r.Name.Text());
  for (const auto& s : util::record::Used(r.DoorSchedules, r.NumDoorSchedules)) {
    auto* out = l.add_doorschedules();
    out->set_doorid(s.DoorID);
    out->set_scheduleid(s.ScheduleID);
  }
  return l;
}

qnex::access::FloorLevel convertToFloorLevel(const data::VL2FloorLevel& r) {
  qnex::access::FloorLevel l;
  l.set_id(r.ID);
  l.set_name(r.Name.Text());
  for (const auto& s : util::record::Used(r.FloorSchedules, r.NumFloorSchedules)) {
    auto* out = l.add_floorschedules();
    out->set_liftid(s.LiftID);
    out->set_floorindex(s.FloorIndex);
    out->set_scheduleid(s.ScheduleID);
  }
  return l;
}

// Stops at the first misfit in list order; an empty list passes. An index of 70000 in the first
// schedule of the second level is reported as levels[1].floorSchedules[0].floorIndex.
util::err::Status CheckFloorLevels(const google::protobuf::RepeatedPtrField<qnex::access::FloorLevel>& levels) {
  for (int i = 0; i < levels.size(); ++i) {
    const auto& schedules = levels[i].floorschedules();
    for (int j = 0; j < schedules.size(); ++j) {
      auto st = Fits<std::uint16_t>(fmt::format("levels[{}].floorSchedules[{}].floorIndex", i, j),
                                    schedules[j].floorindex());
      if (!st) return st;
    }
  }
  return {};
}

}  // namespace relvane::gateway::service::access::impl
