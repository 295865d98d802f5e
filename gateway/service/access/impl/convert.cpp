#include "gateway/service/access/impl/convert.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "gateway/service/range.h"

namespace relvane::gateway::service::access::impl {

namespace {

constexpr int kMax = static_cast<int>(data::kMaxEntries);

template <typename List>
int Capped(const List& list, std::string_view what) {
  return static_cast<int>(service::Capped(list, data::kMaxEntries, what));
}

}  // namespace

data::VL2AccessGroup convertToVL2AccessGroup(const qnex::access::AccessGroup& g) {
  data::VL2AccessGroup r;
  r.ID = g.id();
  r.Name.SetText(g.name());
  const int n = Capped(g.levelids(), fmt::format("Too many access levels for the access group {}", g.id()));
  r.NumAccessLevels = static_cast<std::uint8_t>(n);
  std::copy_n(g.levelids().begin(), n, r.AccessLevels.begin());
  return r;
}

data::VL2AccessLevel convertToVL2AccessLevel(const qnex::access::AccessLevel& l) {
  data::VL2AccessLevel r;
  r.ID = l.id();
  r.Name.SetText(l.name());
  const int n = Capped(l.doorschedules(), fmt::format("Too many schedules for the access level {}", l.id()));
  r.NumDoorSchedules = static_cast<std::uint8_t>(n);
  for (int i = 0; i < n; ++i) {
    const auto& s = l.doorschedules(i);
    r.DoorSchedules[static_cast<std::size_t>(i)] = {.DoorID = s.doorid(), .ScheduleID = s.scheduleid()};
  }
  return r;
}

data::VL2FloorLevel convertToVL2FloorLevel(const qnex::access::FloorLevel& l) {
  data::VL2FloorLevel r;
  r.ID = l.id();
  r.Name.SetText(l.name());
  const int n = Capped(l.floorschedules(), fmt::format("Too many schedules for the floor level {}", l.id()));
  r.NumFloorSchedules = static_cast<std::uint8_t>(n);
  for (int i = 0; i < n; ++i) {
    const auto& s = l.floorschedules(i);
    auto& out = r.FloorSchedules[static_cast<std::size_t>(i)];
    out.LiftID = s.liftid();
    out.FloorIndex = static_cast<std::uint16_t>(s.floorindex());
    out.ScheduleID = s.scheduleid();
  }
  return r;
}

qnex::access::AccessGroup convertToAccessGroup(const data::VL2AccessGroup& r) {
  qnex::access::AccessGroup g;
  g.set_id(r.ID);
  g.set_name(r.Name.Text());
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

util::err::Status CheckFloorLevels(const google::protobuf::RepeatedPtrField<qnex::access::FloorLevel>& levels) {
  for (int i = 0; i < levels.size(); ++i) {
    const auto& schedules = levels[i].floorschedules();
    for (int j = 0; j < std::min(schedules.size(), kMax); ++j) {
      auto st = Fits<std::uint16_t>(fmt::format("levels[{}].floorSchedules[{}].floorIndex", i, j),
                                    schedules[j].floorindex());
      if (!st) return st;
    }
  }
  return {};
}

}  // namespace relvane::gateway::service::access::impl
