/*
 * Translates doors between the API message and the fixed-size device record, and turns a door's
 * status record into its message. Towards the device, one Checked object travels through
 * convertToVL2Door and its helpers, taking in the narrowed numbers and the list counts, and Finish
 * decides at the end between record and error. CheckDoors tests the numbers of a whole list
 * beforehand, so that its error can name the door by position. Towards the client no error is
 * reported; device id 0 and action type 0 mark what is absent.
 */
#include "gateway/service/door/impl/convert.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "gateway/service/convert/action.h"

namespace relvane::gateway::service::door::impl {

namespace {

using util::err::Status;
using Actions = google::protobuf::RepeatedPtrField<qnex::action::Action>;

// The actions into the five slots; more are refused ("Too many <what>: <n> > 5").
void FillActions(Checked& in, std::array<data::VL2Action, data::kMaxAlarmActions>& slots, const Actions& actions,
                 const std::string& what) {
  const auto n = in.Count(what, actions, slots.size());
  // Slots from n on are left as the record was created.
  for (std::size_t i = 0; i < n; ++i) slots[i] = convert::convertToVL2Action(in, At(actions, i));
}

// The used slots' actions; a slot of type 0 is empty.
void ReadActions(const std::array<data::VL2Action, data::kMaxAlarmActions>& slots, Actions* out) {
  // Gaps close up: slots of type 3, 0 and 5 give two actions, so a position in the message is not
  // a slot number.
  for (const auto& slot : slots)
    if (slot.Type != 0) *out->Add() = convert::convertToAction(slot);
}

// Shared by sensor and button: what becomes the prefix of the reported field, so a bad type on the
// button is named button.type.
data::VL2DoorSensor Input(Checked& in, std::string_view what, std::uint32_t deviceID, std::uint32_t port,
                          qnex::device::SwitchType type) {
  data::VL2DoorSensor r{.DeviceID = deviceID};
  in.Set(r.Port, fmt::format("{}.port", what), port);
  in.Set(r.SwitchType, fmt::format("{}.type", what), type);
  return r;
}

// M is deduced from the caller's message, so sensor and button share this code as long as both
// offer these three setters.
template <typename M>
void ReadInput(const data::VL2DoorSensor& r, M* out) {
  out->set_deviceid(r.DeviceID);
  out->set_port(r.Port);
  out->set_type(static_cast<qnex::device::SwitchType>(r.SwitchType));
}

// The index joins the path, as in "doors[2].forcedOpenActions[0].", and the first action that does
// not fit ends the loop.
Status ActionsFit(const Actions& actions, const std::string& where) {
  for (int i = 0; i < actions.size(); ++i) {
    if (auto st = convert::CheckActionFits(actions[i], fmt::format("{}[{}].", where, i)); !st) return st;
  }
  return {};
}

// The braced list is built before FirstFailure is called, so the later tests run even when an
// early one fails. A relay, sensor or button that is not set reads as protobuf's default message,
// whose zeros fit.
Status DoorFits(const qnex::door::DoorInfo& d, const std::string& at) {
  return FirstFailure({
      Fits<std::uint8_t>(at + "relay.port", d.relay().port()),
      Fits<std::uint8_t>(at + "sensor.port", d.sensor().port()),
      Fits<std::uint8_t>(at + "sensor.type", AsInteger(d.sensor().type())),
      Fits<std::uint8_t>(at + "button.port", d.button().port()),
      Fits<std::uint8_t>(at + "button.type", AsInteger(d.button().type())),
      Fits<std::uint8_t>(at + "unlockFlags", d.unlockflags()),
      Fits<std::uint8_t>(at + "lockFlags", d.lockflags()),
      Fits<std::uint8_t>(at + "dualAuthDevice", AsInteger(d.dualauthdevice())),
      Fits<std::uint8_t>(at + "dualAuthType", AsInteger(d.dualauthtype())),
      ActionsFit(d.forcedopenactions(), at + "forcedOpenActions"),
      ActionsFit(d.heldopenactions(), at + "heldOpenActions"),
  });
}

}  // namespace

util::err::Result<data::VL2Door> convertToVL2Door(const qnex::door::DoorInfo& d) {
  data::VL2Door r;
  Checked in;
  r.DoorID = d.doorid();
  in.SetLabel(r.Name, d.name());
  r.EntryDeviceID = d.entrydeviceid();
  r.ExitDeviceID = d.exitdeviceid();
  if (d.has_relay()) {
    r.Relay.DeviceID = d.relay().deviceid();
    in.Set(r.Relay.Port, "relay.port", d.relay().port());
  }
  if (d.has_sensor()) r.Sensor = Input(in, "sensor", d.sensor().deviceid(), d.sensor().port(), d.sensor().type());
  if (d.has_button()) r.Button = Input(in, "button", d.button().deviceid(), d.button().port(), d.button().type());
  r.AutoLockTimeout = d.autolocktimeout();
  r.HeldOpenTimeout = d.heldopentimeout();
  r.IsInstantLock = d.instantlock() ? 1 : 0;
  in.Set(r.UnlockFlags, "unlockFlags", d.unlockflags());
  in.Set(r.LockFlags, "lockFlags", d.lockflags());
  r.IsUnconditionalLock = d.unconditionallock() ? 1 : 0;
  // The door id is part of the label: six actions on door 7 give "Too many forced open actions 7:
  // 6 > 5".
  FillActions(in, r.ForcedOpenAlarm, d.forcedopenactions(), fmt::format("forced open actions {}", d.doorid()));
  FillActions(in, r.HeldOpenAlarm, d.heldopenactions(), fmt::format("held open actions {}", d.doorid()));
  r.DualAuthScheduleID = d.dualauthscheduleid();
  in.Set(r.DualAuthDevice, "dualAuthDevice", d.dualauthdevice());
  in.Set(r.DualAuthApprovalType, "dualAuthType", d.dualauthtype());
  r.DualAuthTimeout = d.dualauthtimeout();
  // One count drives both the stored number and the copy below, so the record does not announce
  // more group ids than were written.
  const auto groups =
      in.Count(fmt::format("dual auth groups {}", d.doorid()), d.dualauthgroupids(), data::kMaxDualAuthGroups);
  in.Set(r.NumDualAuthApprovalGroups, "dual auth groups", groups);
  std::copy_n(d.dualauthgroupids().begin(), groups, r.DualAuthApprovalGroupID.begin());
  return std::move(in).Finish(r);
}

qnex::door::DoorInfo convertToDoorInfo(const data::VL2Door& r) {
  qnex::door::DoorInfo d;
  d.set_doorid(r.DoorID);
  d.set_name(r.Name.Text());
  d.set_entrydeviceid(r.EntryDeviceID);
  d.set_exitdeviceid(r.ExitDeviceID);
  // mutable_relay() creates the part, so it is called for a nonzero device id alone; a record with
  // relay device 0 and port 3 leaves has_relay() false.
  if (r.Relay.DeviceID != 0) {
    d.mutable_relay()->set_deviceid(r.Relay.DeviceID);
    d.mutable_relay()->set_port(r.Relay.Port);
  }
  if (r.Sensor.DeviceID != 0) ReadInput(r.Sensor, d.mutable_sensor());
  if (r.Button.DeviceID != 0) ReadInput(r.Button, d.mutable_button());
  d.set_autolocktimeout(r.AutoLockTimeout);
  d.set_heldopentimeout(r.HeldOpenTimeout);
  d.set_instantlock(r.IsInstantLock == 1);
  d.set_unlockflags(r.UnlockFlags);
  d.set_lockflags(r.LockFlags);
  d.set_unconditionallock(r.IsUnconditionalLock == 1);
  ReadActions(r.ForcedOpenAlarm, d.mutable_forcedopenactions());
  ReadActions(r.HeldOpenAlarm, d.mutable_heldopenactions());
  d.set_dualauthscheduleid(r.DualAuthScheduleID);
  d.set_dualauthdevice(static_cast<qnex::door::DualAuthDevice>(r.DualAuthDevice));
  d.set_dualauthtype(static_cast<qnex::door::DualAuthType>(r.DualAuthApprovalType));
  d.set_dualauthtimeout(r.DualAuthTimeout);
  for (auto id : util::record::Used(r.DualAuthApprovalGroupID, r.NumDualAuthApprovalGroups)) d.add_dualauthgroupids(id);
  return d;
}

qnex::door::Status convertToStatus(const data::VL2DoorStatus& r) {
  qnex::door::Status s;
  s.set_doorid(r.DoorID);
  s.set_isopen(r.IsOpen == 1);
  s.set_isunlocked(r.IsUnlocked == 1);
  s.set_heldopen(r.HeldOpen == 1);
  s.set_unlockflags(r.UnlockFlags);
  s.set_lockflags(r.LockFlags);
  s.set_alarmflags(r.AlarmFlags);
  s.set_lastopentime(r.LastOpenTime);
  return s;
}

// An empty list passes, and the first door that fails ends the check. Port 300 on the third door's
// relay is reported as doors[2].relay.port, since a byte ends at 255.
Status CheckDoors(const google::protobuf::RepeatedPtrField<qnex::door::DoorInfo>& doors) {
  for (int i = 0; i < doors.size(); ++i) {
    if (auto st = DoorFits(doors[i], fmt::format("doors[{}].", i)); !st) return st;
  }
  return {};
}

}  // namespace relvane::gateway::service::door::impl
