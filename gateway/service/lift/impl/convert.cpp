/*
 * Checks lifts from the API and converts them to fixed-size device records and back. An Add runs
 * validateLifts for the list lengths, CheckLifts for the number ranges and then convertToVL2Lift,
 * which gathers its failures in one Checked and gives out a record only through Finish. In the
 * other direction, devices, floors and alarms with a device ID of 0 count as unused slots and are
 * dropped, so an entry's position in the message can differ from its position in the record.
 */
#include "gateway/service/lift/impl/convert.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "gateway/service/convert/action.h"
#include "util/log/log.h"

namespace relvane::gateway::service::lift::impl {

namespace {

using util::err::Errorf;
using util::err::Status;

// Needs nothing but size(), so it serves repeated numbers and repeated messages alike. Protobuf's
// size() is a signed int, hence the cast before the comparison. A list of exactly max entries
// passes.
template <typename List>
Status AtMost(const List& list, std::size_t max, std::string_view what) {
  if (static_cast<std::size_t>(list.size()) <= max) return {};
  return util::err::Fail(Errorf("Too many {}: {} > {}", what, list.size(), max));
}

qnex::lift::FloorStatus ToFloorStatus(const data::VL2FloorStatus& r) {
  qnex::lift::FloorStatus s;
  s.set_activated(r.Activated == 1);
  s.set_activateflags(r.ActivateFlags);
  s.set_deactivateflags(r.DeactivateFlags);
  return s;
}

// The prefix brings its own trailing dot: with "lifts[0].alarms[2]." a port of 256 is reported
// under lifts[0].alarms[2].sensor.port.
Status AlarmFits(const qnex::lift::Alarm& a, const std::string& at) {
  return FirstFailure({Fits<std::uint8_t>(at + "sensor.port", a.sensor().port()),
                       Fits<std::uint8_t>(at + "sensor.type", AsInteger(a.sensor().type())),
                       Fits<std::uint16_t>(at + "sensor.duration", a.sensor().duration()),
                       convert::CheckActionFits(a.action(), at + "action.")});
}

// Floors are checked first, then alarms, then the tamper alarm and the lift's own numbers. With
// several misfits the client sees the earliest in that order.
Status LiftFits(const qnex::lift::LiftInfo& l, const std::string& at) {
  for (int j = 0; j < l.floors_size(); ++j) {
    const auto& f = l.floors(j);
    const std::string floor = fmt::format("{}floors[{}].", at, j);
    if (auto st = FirstFailure({Fits<std::uint8_t>(floor + "port", f.port()),
                                Fits<std::uint8_t>(floor + "status.activateFlags", f.status().activateflags()),
                                Fits<std::uint8_t>(floor + "status.deactivateFlags", f.status().deactivateflags())});
        !st)
      return st;
  }
  for (int k = 0; k < l.alarms_size(); ++k) {
    if (auto st = AlarmFits(l.alarms(k), fmt::format("{}alarms[{}].", at, k)); !st) return st;
  }
  return FirstFailure({AlarmFits(l.tamper(), at + "tamper."),
                       Fits<std::uint8_t>(at + "dualAuthApproval", AsInteger(l.dualauthapproval())),
                       Fits<std::uint8_t>(at + "alarmFlags", l.alarmflags())});
}

}  // namespace

Status validateLifts(const Lifts& lifts) {
  if (lifts.empty()) return util::err::Fail("Lifts should not be nil");
  // The lengths are compared lift by lift, so a long alarm list in the first lift is reported
  // before a long device list in the second.
  for (const auto& l : lifts) {
    auto st = FirstFailure({AtMost(l.deviceids(), data::kMaxDevices, "devices"),
                            AtMost(l.dualauthrequireddeviceids(), data::kMaxDevices, "devices required for dual auth"),
                            AtMost(l.floors(), data::kMaxFloors, "floors"),
                            AtMost(l.dualauthapprovalgroupids(), data::kMaxDualAuthGroups, "dual auth groups"),
                            AtMost(l.alarms(), data::kMaxAlarms, "alarms")});
    if (!st) return st;
  }
  return {};
}

// An empty list passes here, since validateLifts is the one that refuses it. The prefix counts
// from 0, so the second lift is reported as lifts[1].
Status CheckLifts(const Lifts& lifts) {
  for (int i = 0; i < lifts.size(); ++i) {
    if (auto st = LiftFits(lifts[i], fmt::format("lifts[{}].", i)); !st) return st;
  }
  return {};
}

// Misfits are noted in the caller's Checked and not returned, so the record may be used only once
// the caller's Finish has succeeded.
data::VL2LiftAlarm convertToVL2LiftAlarm(Checked& in, const qnex::lift::Alarm& a) {
  data::VL2LiftAlarm r;
  // An absent sensor or action is the all-zero record.
  const auto& s = a.sensor();
  r.Sensor.DeviceID = s.deviceid();
  in.Set(r.Sensor.Port, "sensor.port", s.port());
  in.Set(r.Sensor.SwitchType, "sensor.type", s.type());
  in.Set(r.Sensor.Duration, "sensor.duration", s.duration());
  r.Sensor.ScheduleID = s.scheduleid();
  r.Action = convert::convertToVL2Action(in, a.action());
  return r;
}

util::err::Result<data::VL2Lift> convertToVL2Lift(const qnex::lift::LiftInfo& l) {
  // validateLifts and CheckLifts give the texts that name the place in the
  // request; here every list and number is held to its field once more.
  data::VL2Lift r;
  Checked in;
  r.LiftID = l.liftid();
  in.SetLabel(r.Name, l.name());
  // The numbers returned by Count bound the copies and loops below. Using the list sizes instead
  // could write past the record's fixed arrays.
  const auto devices = in.Count("devices", l.deviceids(), data::kMaxDevices);
  std::copy_n(l.deviceids().begin(), devices, r.DeviceID.begin());
  r.ActivateTimeout = l.activatetimeout();
  r.DualAuthTimeout = l.dualauthtimeout();
  const auto floors = in.Count("floors", l.floors(), data::kMaxFloors);
  in.Set(r.NumFloors, "floors", floors);
  const auto groups = in.Count("dual auth groups", l.dualauthapprovalgroupids(), data::kMaxDualAuthGroups);
  in.Set(r.NumDualAuthApprovalGroups, "dual auth groups", groups);
  in.Set(r.DualAuthApprovalType, "dualAuthApproval", l.dualauthapproval());
  r.TamperOn = l.tamperon() ? 1 : 0;
  // Each required device marks the first slot that holds it.
  for (auto required : l.dualauthrequireddeviceids()) {
    // Only the filled slots are searched, so a required ID cannot match an unused one. With
    // devices 10 and 20, a required 20 is found at index 1 and sets DualAuthRequired[1]. A
    // required 30 is logged and skipped, and the conversion goes on.
    auto slot = std::find(r.DeviceID.begin(), r.DeviceID.begin() + static_cast<std::ptrdiff_t>(devices), required);
    if (slot == r.DeviceID.begin() + static_cast<std::ptrdiff_t>(devices)) {
      util::log::Warn(fmt::format("Device {} is not found", required));
      continue;
    }
    r.DualAuthRequired[static_cast<std::size_t>(slot - r.DeviceID.begin())] = 1;
  }
  r.DualAuthScheduleID = l.dualauthscheduleid();
  for (std::size_t i = 0; i < floors; ++i) {
    const auto& f = At(l.floors(), i);
    auto& out = r.Floor[i];
    out.DeviceID = f.deviceid();
    in.Set(out.Port, "floor port", f.port());
    out.Status.Activated = f.status().activated() ? 1 : 0;
    in.Set(out.Status.ActivateFlags, "activateFlags", f.status().activateflags());
    in.Set(out.Status.DeactivateFlags, "deactivateFlags", f.status().deactivateflags());
  }
  std::copy_n(l.dualauthapprovalgroupids().begin(), groups, r.DualAuthApprovalGroupID.begin());
  const auto alarms = in.Count("alarms", l.alarms(), data::kMaxAlarms);
  for (std::size_t i = 0; i < alarms; ++i) r.Alarm[i] = convertToVL2LiftAlarm(in, At(l.alarms(), i));
  // Without a tamper alarm in the request the record keeps its default one.
  if (l.has_tamper()) r.Tamper = convertToVL2LiftAlarm(in, l.tamper());
  in.Set(r.AlarmFlags, "alarmFlags", l.alarmflags());
  return std::move(in).Finish(r);
}

std::optional<qnex::lift::Alarm> convertToAlarm(const data::VL2LiftAlarm& r) {
  // The sensor's device ID alone decides whether the slot is in use: a record with device 0 gives
  // no alarm even when its action is filled in.
  if (r.Sensor.DeviceID == 0) return std::nullopt;
  qnex::lift::Alarm a;
  auto* s = a.mutable_sensor();
  s->set_deviceid(r.Sensor.DeviceID);
  s->set_port(r.Sensor.Port);
  s->set_type(static_cast<qnex::device::SwitchType>(r.Sensor.SwitchType));
  s->set_duration(r.Sensor.Duration);
  s->set_scheduleid(r.Sensor.ScheduleID);
  *a.mutable_action() = convert::convertToAction(r.Action);
  return a;
}

qnex::lift::LiftInfo convertToLift(const data::VL2Lift& r) {
  qnex::lift::LiftInfo l;
  l.set_liftid(r.LiftID);
  l.set_name(r.Name.Text());
  // Both arrays share the index, as the flag at j belongs to the device at j. An empty slot is
  // skipped and does not end the loop, so slots 10, 0, 20 give devices 10 and 20.
  for (std::size_t j = 0; j < r.DeviceID.size(); ++j) {
    if (r.DeviceID[j] == 0) continue;
    l.add_deviceids(r.DeviceID[j]);
    if (r.DualAuthRequired[j] == 1) l.add_dualauthrequireddeviceids(r.DeviceID[j]);
  }
  l.set_activatetimeout(r.ActivateTimeout);
  l.set_dualauthtimeout(r.DualAuthTimeout);
  l.set_dualauthapproval(static_cast<qnex::lift::DualAuthApprovalType>(r.DualAuthApprovalType));
  l.set_dualauthscheduleid(r.DualAuthScheduleID);
  // Two filters apply: NumFloors limits which entries are looked at, and among those a floor
  // without a device is left out.
  for (const auto& f : util::record::Used(r.Floor, r.NumFloors)) {
    if (f.DeviceID == 0) continue;
    auto* floor = l.add_floors();
    floor->set_deviceid(f.DeviceID);
    floor->set_port(f.Port);
    *floor->mutable_status() = ToFloorStatus(f.Status);
  }
  // Here the count alone decides: unlike a device or floor, a group ID of 0 within the count is
  // passed on.
  for (auto id : util::record::Used(r.DualAuthApprovalGroupID, r.NumDualAuthApprovalGroups))
    l.add_dualauthapprovalgroupids(id);
  // No count is consulted for alarms, so every slot is tried and the unused ones give nothing.
  for (const auto& slot : r.Alarm)
    if (auto a = convertToAlarm(slot)) *l.add_alarms() = std::move(*a);
  l.set_alarmflags(r.AlarmFlags);
  if (auto t = convertToAlarm(r.Tamper)) *l.mutable_tamper() = std::move(*t);
  l.set_tamperon(r.TamperOn == 1);
  return l;
}

qnex::lift::Status convertToStatus(const data::VL2LiftStatus& r) {
  qnex::lift::Status s;
  s.set_liftid(r.LiftID);
  s.set_alarmflags(r.AlarmFlags);
  s.set_tamperon(r.TamperOn == 1);
  // No entry is dropped, so a floor's position here is its position in the status record. The
  // floors from convertToLift can be shifted, because that conversion leaves out floors without a
  // device.
  for (const auto& f : util::record::Used(r.Floors, r.NumFloors)) *s.add_floors() = ToFloorStatus(f);
  return s;
}

}  // namespace relvane::gateway::service::lift::impl
