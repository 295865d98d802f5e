/*
 * Checks zone requests and converts zones between API messages and device records, with one row
 * class for each kind of zone. Validate goes over the whole request and reports the position of a
 * value that does not fit. ToRecord converts one zone and gathers its failures in a Checked
 * object, whose Finish yields either the record or the failure; FromRecord goes the other way. The
 * anti-passback, fire, lock and lift records hold fixed arrays with counts beside them, while the
 * intrusion and interlock records hold growing lists next to a header that carries their counts.
 * The helpers at the top are shared, so a change there reaches several kinds at once.
 */
#include "gateway/service/zone/impl/convert.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "gateway/service/convert/action.h"
#include "gateway/service/convert/card.h"

namespace relvane::gateway::service::zone::impl {

namespace {

using util::err::Status;
using Actions = Zones<qnex::action::Action>;
using IdList = google::protobuf::RepeatedField<std::uint32_t>;

// ---- validation ----

template <typename List>
Status AtMost(const List& list, std::size_t max, std::string_view what) {
  // The limit itself is allowed: with a limit of 128, 128 members pass and 129 fail with "Too many
  // members: 129 > 128".
  if (static_cast<std::size_t>(list.size()) <= max) return {};
  return util::err::Fail(util::err::Errorf("Too many {}: {} > {}", what, list.size(), max));
}

// check(zone) on every zone in order: first the counts of all zones, then
// the widths of all zones (fits(zone, "zones[i].")); the first failure.
template <typename Z, typename Counts, typename Widths>
Status Validate(const Zones<Z>& zones, Counts counts, Widths fits) {
  // A request without zones is a failure, not a call with nothing to do.
  if (zones.empty()) return util::err::Fail("Zones should not be nil");
  // This pass finishes for every zone before any width is looked at. A list that is too long in
  // zones[5] is therefore reported ahead of a value that is too wide in zones[0].
  for (const auto& z : zones)
    if (auto st = counts(z); !st) return st;
  for (int i = 0; i < zones.size(); ++i)
    if (auto st = fits(zones[i], fmt::format("zones[{}].", i)); !st) return st;
  return {};
}

// check(item, "<at><name>[j].") on every item of a list.
template <typename List, typename Check>
Status EachFits(const List& list, const std::string& at, std::string_view name, Check check) {
  // The prefixes nest: from "zones[2]." and "members", item 0 gets "zones[2].members[0].", and the
  // check appends its field name, giving "zones[2].members[0].readerType". The trailing dot is
  // part of the prefix, so the checks add only the bare name.
  for (int j = 0; j < list.size(); ++j)
    if (auto st = check(list[j], fmt::format("{}{}[{}].", at, name, j)); !st) return st;
  return {};
}

// For the kinds with an action list of their own. Intrusion and interlock zones carry actions
// inside their outputs, which OutputFits checks.
Status ActionsFit(const Actions& actions, const std::string& at) {
  return EachFits(actions, at, "actions",
                  [](const qnex::action::Action& a, const std::string& where) { return convert::CheckActionFits(a, where); });
}

// An input of an intrusion or interlock zone: port, switch type, duration
// and operation.
template <typename In>
Status InputFits(const In& in, const std::string& at) {
  // All entries of the braced list are evaluated before the call, so none may rely on an earlier
  // one having passed. Their order decides which failure is reported when several fields are too
  // wide.
  return FirstFailure({Fits<std::uint8_t>(at + "port", in.port()),
                       Fits<std::uint8_t>(at + "switchType", AsInteger(in.switchtype())),
                       Fits<std::uint16_t>(at + "duration", in.duration()),
                       Fits<std::uint8_t>(at + "operation", in.operation())});
}

// An output holds one action rather than a list, so its fields are reported under "action."
// without an index.
template <typename Out>
Status OutputFits(const Out& out, const std::string& at) {
  return FirstFailure({Fits<std::uint16_t>(at + "event", out.event()), convert::CheckActionFits(out.action(), at + "action.")});
}

// ---- conversions shared by the kinds ----

// A record byte as the API enumeration it stands for (every byte is a value
// of the API's 32-bit enumerations).
template <typename E>
std::remove_cvref_t<E> EnumOf(std::uint8_t value) {
  // Braces accept a plain integer only for an enumeration with a fixed underlying type, and they
  // reject a narrowing conversion at compile time. A value without a name in the enumeration
  // passes through unchanged.
  return std::remove_cvref_t<E>{value};
}

// The head of every kind: id, name and the disabled flag.
template <typename Z, typename H>
void PutHead(Checked& in, const Z& z, H& h) {
  // Of the three, only the name goes through the checker; the id and the flag are stored directly.
  h.ZoneID = z.zoneid();
  in.SetLabel(h.Name, z.name());
  h.Disabled = z.disabled() ? 1 : 0;
}
template <typename H, typename Z>
void GetHead(const H& h, Z& z) {
  z.set_zoneid(h.ZoneID);
  z.set_name(h.Name.Text());
  // Only 1 counts as set, matching what PutHead writes; a byte of 2 would read as not disabled.
  z.set_disabled(h.Disabled == 1);
}

// Action i into slot i; more actions than slots are refused.
template <std::size_t N>
void ToSlots(Checked& in, const Actions& actions, std::array<data::VL2Action, N>& slots) {
  // A refusal is kept in `in` and comes out of Finish, which is why this returns no status of its
  // own. Every ToRecord must therefore end with Finish, or the refusal is lost.
  const auto n = in.Count("actions", actions, N);
  for (std::size_t i = 0; i < n; ++i) slots[i] = convert::convertToVL2Action(in, At(actions, i));
}
// The used slots (a device id), in slot order.
template <std::size_t N>
void FromSlots(const std::array<data::VL2Action, N>& slots, Actions* actions) {
  // Device id 0 marks an empty slot, wherever it stands. Slots with device ids 5, 0 and 7 give two
  // actions, for 5 and 7, so an action's index may differ from its slot number.
  for (const auto& s : slots)
    if (s.DeviceID != 0) *actions->Add() = convert::convertToAction(s);
}

// The head of the fixed-size kinds, which add the alarmed flag and the alarm
// actions.
template <typename Z, typename R>
void PutAlarmHead(Checked& in, const Z& z, R& r) {
  PutHead(in, z, r);
  r.Alarmed = z.alarmed() ? 1 : 0;
  // The slot limit is deduced from the record's own Alarm array, so it needs no constant here.
  ToSlots(in, z.actions(), r.Alarm);
}
template <typename R, typename Z>
void GetAlarmHead(const R& r, Z& z) {
  GetHead(r, z);
  z.set_alarmed(r.Alarmed == 1);
  FromSlots(r.Alarm, z.mutable_actions());
}

// The ids into the array from entry 0, their number into `count`; more ids
// than the array holds are refused.
template <std::size_t N, typename C>
void PutIds(Checked& in, std::string_view what, const IdList& ids, std::array<std::uint32_t, N>& out, C& count) {
  const auto n = in.Count(what, ids, N);
  std::copy_n(ids.begin(), n, out.begin());
  in.Set(count, what, n);
}
template <std::size_t N, typename C>
void GetIds(const std::array<std::uint32_t, N>& in, C count, IdList* ids) {
  // Only the entries covered by the count are ids; whatever the array holds after them is not
  // reported.
  for (auto id : util::record::Used(in, count)) ids->Add(id);
}

}  // namespace

qnex::zone::ZoneStatus convertToZoneStatus(const data::VL2ZoneStatus& r) {
  qnex::zone::ZoneStatus s;
  s.set_zoneid(r.ZoneID);
  // The status is cast by value, so one without a name in the API enumeration still reaches the
  // caller as a number.
  s.set_status(static_cast<qnex::zone::Status>(r.Status));
  s.set_disabled(r.Disabled == 1);
  return s;
}

// ---- anti-passback, timed or not ----

namespace {

// The two anti-passback kinds differ only in their members: a reader type
// or none.
template <typename Row>
Status ValidateAPB(const Zones<typename Row::ZoneInfo>& zones) {
  using Z = typename Row::ZoneInfo;
  return impl::Validate(
      zones,
      [](const Z& z) {
        return FirstFailure({AtMost(z.members(), data::kMaxAPBReaders, "readers"),
                             AtMost(z.actions(), data::kMaxAlarms, "actions"),
                             AtMost(z.bypassgroupids(), data::kMaxBypassGroups, "bypass groups")});
      },
      [](const Z& z, const std::string& at) {
        // The lambda is generic so that m depends on a template parameter; only then is the branch
        // for the other kind dropped instead of compiled, and members without readertype() are
        // accepted. Device ids are not checked here.
        auto members = EachFits(z.members(), at, "members", [](const auto& m, const std::string& where) {
          if constexpr (requires { m.readertype(); }) {
            return Fits<std::uint8_t>(where + "readerType", AsInteger(m.readertype()));
          } else {
            return Status{};
          }
        });
        // The member check has already run above, but its result stands after the type: if both
        // fail, the type is the one reported.
        return FirstFailure({Fits<std::uint8_t>(at + "type", AsInteger(z.type())), members,
                             ActionsFit(z.actions(), at)});
      });
}

// Applies the count and width limits again through the checker, taking them from the record's
// arrays and fields. Its failures name the field alone, while ValidateAPB also gives the position.
template <typename Row>
util::err::Result<typename Row::Record> ToAPB(const typename Row::ZoneInfo& z) {
  typename Row::Record r;
  Checked in;
  PutAlarmHead(in, z, r);
  in.Set(r.Type, "type", z.type());
  const auto n = in.Count("readers", z.members(), r.Readers.size());
  in.Set(r.NumReaders, "readers", n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& m = At(z.members(), i);
    r.Readers[i].DeviceID = m.deviceid();
    if constexpr (requires { m.readertype(); }) in.Set(r.Readers[i].Type, "readerType", m.readertype());
  }
  PutIds(in, "bypass groups", z.bypassgroupids(), r.BypassGroupIDs, r.NumBypassGroups);
  r.ResetDuration = z.resetduration();
  return std::move(in).Finish(std::move(r));
}

template <typename Row>
typename Row::ZoneInfo FromAPB(const typename Row::Record& r) {
  typename Row::ZoneInfo z;
  GetAlarmHead(r, z);
  // The enumeration is taken from the accessor, so the template works for both kinds without
  // naming either type.
  z.set_type(EnumOf<decltype(z.type())>(r.Type));
  z.set_resetduration(r.ResetDuration);
  for (const auto& m : util::record::Used(r.Readers, r.NumReaders)) {
    auto* member = z.add_members();
    member->set_deviceid(m.DeviceID);
    if constexpr (requires { member->readertype(); })
      member->set_readertype(EnumOf<decltype(member->readertype())>(m.Type));
  }
  GetIds(r.BypassGroupIDs, r.NumBypassGroups, z.mutable_bypassgroupids());
  return z;
}

}  // namespace

// Both rows only pick the types for the shared templates, so a rule changed in ValidateAPB, ToAPB
// or FromAPB changes for timed and untimed zones alike.
Status APBRow::Validate(const Zones<ZoneInfo>& zones) { return ValidateAPB<APBRow>(zones); }
util::err::Result<APBRow::Record> APBRow::ToRecord(const ZoneInfo& z) { return ToAPB<APBRow>(z); }
APBRow::ZoneInfo APBRow::FromRecord(const Record& r) { return FromAPB<APBRow>(r); }

Status TimedAPBRow::Validate(const Zones<ZoneInfo>& zones) { return ValidateAPB<TimedAPBRow>(zones); }
util::err::Result<TimedAPBRow::Record> TimedAPBRow::ToRecord(const ZoneInfo& z) { return ToAPB<TimedAPBRow>(z); }
TimedAPBRow::ZoneInfo TimedAPBRow::FromRecord(const Record& r) { return FromAPB<TimedAPBRow>(r); }

// ---- fire alarm ----

Status FireAlarmRow::Validate(const Zones<ZoneInfo>& zones) {
  // The qualified name is required: inside a member function, plain Validate would find the
  // class's own member and hide the shared template.
  return impl::Validate(
      zones,
      [](const ZoneInfo& z) {
        return FirstFailure({AtMost(z.doorids(), data::kMaxFireDoors, "doors"),
                             AtMost(z.actions(), data::kMaxAlarms, "actions"),
                             AtMost(z.sensors(), data::kMaxFireSensors, "sensors")});
      },
      [](const ZoneInfo& z, const std::string& at) {
        return FirstFailure({EachFits(z.sensors(), at, "sensors",
                                      [](const qnex::fire_zone::FireSensor& s, const std::string& where) {
                                        // Port and type have one byte each and the duration two,
                                        // so a duration of 65535 passes and 65536 fails as
                                        // "zones[0].sensors[0].duration" for the first sensor of
                                        // the first zone.
                                        return FirstFailure({Fits<std::uint8_t>(where + "port", s.port()),
                                                             Fits<std::uint8_t>(where + "type", AsInteger(s.type())),
                                                             Fits<std::uint16_t>(where + "duration", s.duration())});
                                      }),
                             ActionsFit(z.actions(), at)});
      });
}

util::err::Result<FireAlarmRow::Record> FireAlarmRow::ToRecord(const ZoneInfo& z) {
  Record r;
  Checked in;
  PutAlarmHead(in, z, r);
  PutIds(in, "doors", z.doorids(), r.DoorIDs, r.NumDoors);
  // The count is stored before the sensors are filled in, and the same number bounds the loop, so
  // the record's count and its used entries agree.
  const auto n = in.Count("sensors", z.sensors(), r.Sensors.size());
  in.Set(r.NumSensors, "sensors", n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = At(z.sensors(), i);
    r.Sensors[i].DeviceID = s.deviceid();
    in.Set(r.Sensors[i].Port, "sensor port", s.port());
    in.Set(r.Sensors[i].SwitchType, "sensor type", s.type());
    in.Set(r.Sensors[i].Duration, "sensor duration", s.duration());
  }
  return std::move(in).Finish(std::move(r));
}

FireAlarmRow::ZoneInfo FireAlarmRow::FromRecord(const Record& r) {
  ZoneInfo z;
  GetAlarmHead(r, z);
  GetIds(r.DoorIDs, r.NumDoors, z.mutable_doorids());
  for (const auto& s : util::record::Used(r.Sensors, r.NumSensors)) {
    auto* sensor = z.add_sensors();
    sensor->set_deviceid(s.DeviceID);
    sensor->set_port(s.Port);
    sensor->set_type(static_cast<qnex::device::SwitchType>(s.SwitchType));
    sensor->set_duration(s.Duration);
  }
  return z;
}

// ---- scheduled lock ----

Status LockRow::Validate(const Zones<ZoneInfo>& zones) {
  // Outside its actions this kind has only ids, names and flags, none of which is checked for
  // width here, so the second pass looks at the actions alone.
  return impl::Validate(
      zones,
      [](const ZoneInfo& z) {
        return FirstFailure({AtMost(z.doorids(), data::kMaxLockDoors, "doors"),
                             AtMost(z.actions(), data::kMaxAlarms, "actions"),
                             AtMost(z.bypassgroupids(), data::kMaxBypassGroups, "bypass groups"),
                             AtMost(z.unlockgroupids(), data::kMaxUnlockGroups, "unlock groups")});
      },
      [](const ZoneInfo& z, const std::string& at) { return ActionsFit(z.actions(), at); });
}

util::err::Result<LockRow::Record> LockRow::ToRecord(const ZoneInfo& z) {
  Record r;
  Checked in;
  PutAlarmHead(in, z, r);
  // Both schedule ids are stored directly, without the checker.
  r.LockScheduleID = z.lockscheduleid();
  r.UnlockScheduleID = z.unlockscheduleid();
  PutIds(in, "doors", z.doorids(), r.DoorIDs, r.NumDoors);
  PutIds(in, "bypass groups", z.bypassgroupids(), r.BypassGroupIDs, r.NumBypassGroups);
  PutIds(in, "unlock groups", z.unlockgroupids(), r.UnlockGroupIDs, r.NumUnlockGroups);
  r.BidirectionalLock = z.bidirectionallock() ? 1 : 0;
  return std::move(in).Finish(std::move(r));
}

LockRow::ZoneInfo LockRow::FromRecord(const Record& r) {
  ZoneInfo z;
  GetAlarmHead(r, z);
  z.set_lockscheduleid(r.LockScheduleID);
  z.set_unlockscheduleid(r.UnlockScheduleID);
  z.set_bidirectionallock(r.BidirectionalLock == 1);
  GetIds(r.DoorIDs, r.NumDoors, z.mutable_doorids());
  GetIds(r.BypassGroupIDs, r.NumBypassGroups, z.mutable_bypassgroupids());
  GetIds(r.UnlockGroupIDs, r.NumUnlockGroups, z.mutable_unlockgroupids());
  return z;
}

// ---- lift lock ----

Status LiftRow::Validate(const Zones<ZoneInfo>& zones) {
  return impl::Validate(
      zones,
      [](const ZoneInfo& z) {
        // The number of lifts is checked before their floors, so the inner lists of an oversized
        // request are not walked. The floor limit applies to each lift separately, not to the
        // zone's total.
        if (auto st = AtMost(z.lifts(), data::kMaxZoneLifts, "lifts"); !st) return st;
        for (const auto& l : z.lifts())
          if (auto st = AtMost(l.floorindexes(), data::kMaxZoneFloors, "floors"); !st) return st;
        return FirstFailure({AtMost(z.actions(), data::kMaxAlarms, "actions"),
                             AtMost(z.bypassgroupids(), data::kMaxBypassGroups, "bypass groups"),
                             AtMost(z.unlockgroupids(), data::kMaxUnlockGroups, "unlock groups")});
      },
      [](const ZoneInfo& z, const std::string& at) {
        return FirstFailure({EachFits(z.lifts(), at, "lifts",
                                      [](const qnex::lift_zone::Lift& l, const std::string& where) {
                                        // Each floor index must fit one byte. The index is itself
                                        // the value, so the path ends without a dot, as in
                                        // "zones[0].lifts[1].floorIndexes[2]".
                                        for (int k = 0; k < l.floorindexes_size(); ++k)
                                          if (auto st = Fits<std::uint8_t>(fmt::format("{}floorIndexes[{}]", where, k),
                                                                           l.floorindexes(k));
                                              !st)
                                            return st;
                                        // The type is spelled out because the lambda's return type
                                        // is deduced, which a bare {} does not allow.
                                        return Status{};
                                      }),
                             ActionsFit(z.actions(), at)});
      });
}

util::err::Result<LiftRow::Record> LiftRow::ToRecord(const ZoneInfo& z) {
  Record r;
  Checked in;
  PutAlarmHead(in, z, r);
  // The record calls these lock and unlock schedules, the API activate and deactivate. FromRecord
  // relies on the same pairing, so both must change together.
  r.LockScheduleID = z.activatescheduleid();
  r.UnlockScheduleID = z.deactivatescheduleid();
  const auto n = in.Count("lifts", z.lifts(), r.LiftFloors.size());
  in.Set(r.NumLifts, "lifts", n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& l = At(z.lifts(), i);
    // A reference into the record, so the writes below land in r and not in a copy.
    auto& e = r.LiftFloors[i];
    e.LiftID = l.liftid();
    const auto floors = in.Count("floors", l.floorindexes(), e.FloorIndex.size());
    in.Set(e.NumFloors, "floors", floors);
    for (std::size_t k = 0; k < floors; ++k) in.Set(e.FloorIndex[k], "floorIndex", At(l.floorindexes(), k));
  }
  PutIds(in, "bypass groups", z.bypassgroupids(), r.BypassGroupIDs, r.NumBypassGroups);
  PutIds(in, "unlock groups", z.unlockgroupids(), r.UnlockGroupIDs, r.NumUnlockGroups);
  return std::move(in).Finish(std::move(r));
}

LiftRow::ZoneInfo LiftRow::FromRecord(const Record& r) {
  ZoneInfo z;
  GetAlarmHead(r, z);
  z.set_activatescheduleid(r.LockScheduleID);
  z.set_deactivatescheduleid(r.UnlockScheduleID);
  // Two counts apply: NumLifts limits the lifts, and each lift's NumFloors limits its own floors.
  for (const auto& e : util::record::Used(r.LiftFloors, r.NumLifts)) {
    auto* lift = z.add_lifts();
    lift->set_liftid(e.LiftID);
    for (auto f : util::record::Used(e.FloorIndex, e.NumFloors)) lift->add_floorindexes(f);
  }
  GetIds(r.BypassGroupIDs, r.NumBypassGroups, z.mutable_bypassgroupids());
  GetIds(r.UnlockGroupIDs, r.NumUnlockGroups, z.mutable_unlockgroupids());
  return z;
}

// ---- intrusion alarm ----

namespace {

// These kinds keep their entries in growing lists, so there is no array size to take a limit from.
// ToRecord does not apply these limits; Validate does, and has to run before it.
constexpr std::size_t kMaxIntrusionEntries = 128;
constexpr std::size_t kMaxIntrusionDoors = 64;
constexpr std::size_t kMaxInterlockInputs = 4;
constexpr std::size_t kMaxInterlockOutputs = 8;
constexpr std::size_t kMaxInterlockDoors = 4;

// The data travels in a 32-byte field.
Status CardFits(const qnex::card::CSNCardData& c, const std::string& at) {
  // The limit comes from the record's Data array, so the two cannot drift apart. Data of 33 bytes
  // in the second card of the first zone gives "Too large zones[0].cards[1].data: 33 > 32";
  // shorter data passes.
  constexpr std::size_t kData = std::tuple_size_v<decltype(data::VL2CSNCard::Data)>;
  if (c.data().size() > kData)
    return util::err::Fail(util::err::Errorf("Too large {}data: {} > {}", at, c.data().size(), kData));
  return FirstFailure({Fits<std::uint8_t>(at + "type", AsInteger(c.type())), Fits<std::uint8_t>(at + "size", c.size())});
}

template <typename In>
data::VL2AlarmZoneInput ToInput(Checked& c, const In& in) {
  // Shared by intrusion and interlock zones, whose input messages are separate types with the same
  // accessors. Fields not named in the initialiser get their defaults, so none is left
  // indeterminate.
  data::VL2AlarmZoneInput r{.DeviceID = in.deviceid()};
  c.Set(r.Port, "input port", in.port());
  c.Set(r.SwitchType, "input switchType", in.switchtype());
  c.Set(r.Duration, "input duration", in.duration());
  c.Set(r.OperationType, "input operation", in.operation());
  return r;
}
template <typename In>
void FromInput(const data::VL2AlarmZoneInput& r, In* in) {
  in->set_deviceid(r.DeviceID);
  in->set_port(r.Port);
  in->set_switchtype(static_cast<qnex::device::SwitchType>(r.SwitchType));
  in->set_duration(r.Duration);
  in->set_operation(r.OperationType);
}
// An output without an action runs the all-zero action.
template <typename Out>
data::VL2AlarmZoneOutput ToOutput(Checked& c, const Out& out) {
  data::VL2AlarmZoneOutput r{.Action = convert::convertToVL2Action(c, out.action())};
  c.Set(r.Event, "output event", out.event());
  return r;
}
template <typename Out>
void FromOutput(const data::VL2AlarmZoneOutput& r, Out* out) {
  // There is no test for an empty action as in FromSlots: every stored output is shown, even one
  // whose action is all zeros, so the outputs keep their number and order.
  out->set_event(r.Event);
  *out->mutable_action() = convert::convertToAction(r.Action);
}

template <typename List, typename F>
auto Map(Checked& in, const List& list, F f) {
  // The element type is worked out inside decltype, which does not evaluate list[0], so an empty
  // list is fine and gives an empty vector.
  std::vector<decltype(f(in, list[0]))> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (const auto& e : list) out.push_back(f(in, e));
  return out;
}

}  // namespace

Status IntrusionAlarmRow::Validate(const Zones<ZoneInfo>& zones) {
  return impl::Validate(
      zones,
      [](const ZoneInfo& z) {
        return FirstFailure({AtMost(z.members(), kMaxIntrusionEntries, "members"),
                             AtMost(z.inputs(), kMaxIntrusionEntries, "inputs"),
                             AtMost(z.outputs(), kMaxIntrusionEntries, "outputs"),
                             AtMost(z.cards(), kMaxIntrusionEntries, "cards"),
                             AtMost(z.doorids(), kMaxIntrusionDoors, "doors"),
                             AtMost(z.groupids(), kMaxIntrusionEntries, "groups")});
      },
      [](const ZoneInfo& z, const std::string& at) {
        using namespace qnex::intrusion_zone;
        // Both delays have one byte in the record, so 255 is the largest value that passes.
        return FirstFailure(
            {Fits<std::uint8_t>(at + "armDelay", z.armdelay()), Fits<std::uint8_t>(at + "alarmDelay", z.alarmdelay()),
             EachFits(z.members(), at, "members",
                      [](const Member& m, const std::string& where) {
                        return FirstFailure({Fits<std::uint8_t>(where + "input", m.input()),
                                             Fits<std::uint8_t>(where + "operation", m.operation())});
                      }),
             EachFits(z.inputs(), at, "inputs", InputFits<Input>), EachFits(z.outputs(), at, "outputs", OutputFits<Output>),
             EachFits(z.cards(), at, "cards", CardFits)});
      });
}

util::err::Result<IntrusionAlarmRow::Record> IntrusionAlarmRow::ToRecord(const ZoneInfo& z) {
  Record b;
  Checked in;
  // A reference to the header inside b, so the counts set at the end go into the record that
  // Finish returns.
  auto& h = b.IntrusionAlarmZone;
  PutHead(in, z, h);
  in.Set(h.ArmDelay, "armDelay", z.armdelay());
  in.Set(h.AlarmDelay, "alarmDelay", z.alarmdelay());
  b.Members = Map(in, z.members(), [](Checked& c, const qnex::intrusion_zone::Member& m) {
    data::VL2AlarmZoneMember r{.DeviceID = m.deviceid()};
    c.Set(r.InputType, "member input", m.input());
    c.Set(r.OperationType, "member operation", m.operation());
    return r;
  });
  b.Inputs = Map(in, z.inputs(), ToInput<qnex::intrusion_zone::Input>);
  b.Outputs = Map(in, z.outputs(), ToOutput<qnex::intrusion_zone::Output>);
  // The card conversion returns a result of its own instead of using the checker. Its failure is
  // handed over here, so that Finish reports it; the card list stays empty in that case.
  if (auto cards = convert::ConvertToVL2CardData(z.cards()))
    b.Cards = std::move(*cards);
  else
    in.Check(util::err::Fail(cards.error()));
  b.DoorIDs.assign(z.doorids().begin(), z.doorids().end());
  b.GroupIDs.assign(z.groupids().begin(), z.groupids().end());
  // The counts follow the lists.
  in.Set(h.NumReaders, "members", b.Members.size());
  in.Set(h.NumInputs, "inputs", b.Inputs.size());
  in.Set(h.NumOuts, "outputs", b.Outputs.size());
  in.Set(h.NumCards, "cards", b.Cards.size());
  in.Set(h.NumDoors, "doors", b.DoorIDs.size());
  in.Set(h.NumGroups, "groups", b.GroupIDs.size());
  return std::move(in).Finish(std::move(b));
}

IntrusionAlarmRow::ZoneInfo IntrusionAlarmRow::FromRecord(const Record& b) {
  ZoneInfo z;
  const auto& h = b.IntrusionAlarmZone;
  GetHead(h, z);
  z.set_armdelay(h.ArmDelay);
  z.set_alarmdelay(h.AlarmDelay);
  // The lists decide how many entries are shown; the header's counts are not read here.
  for (const auto& m : b.Members) {
    auto* member = z.add_members();
    member->set_deviceid(m.DeviceID);
    member->set_input(m.InputType);
    member->set_operation(m.OperationType);
  }
  for (const auto& in : b.Inputs) FromInput(in, z.add_inputs());
  for (const auto& out : b.Outputs) FromOutput(out, z.add_outputs());
  // The converted list serves nothing else, so its entries are moved out rather than copied.
  for (auto& c : convert::ConvertToCardData(b.Cards)) *z.add_cards() = std::move(c);
  for (auto id : b.DoorIDs) z.add_doorids(id);
  for (auto id : b.GroupIDs) z.add_groupids(id);
  return z;
}

// ---- interlock ----

Status InterlockRow::Validate(const Zones<ZoneInfo>& zones) {
  return impl::Validate(
      zones,
      [](const ZoneInfo& z) {
        return FirstFailure({AtMost(z.inputs(), kMaxInterlockInputs, "inputs"),
                             AtMost(z.outputs(), kMaxInterlockOutputs, "outputs"),
                             AtMost(z.doorids(), kMaxInterlockDoors, "doors")});
      },
      [](const ZoneInfo& z, const std::string& at) {
        using namespace qnex::interlock_zone;
        // The namespace is opened only inside the lambda because the intrusion kind has an Input
        // and an Output too; opened for the whole file, both pairs of names would clash.
        return FirstFailure(
            {EachFits(z.inputs(), at, "inputs", InputFits<Input>), EachFits(z.outputs(), at, "outputs", OutputFits<Output>)});
      });
}

util::err::Result<InterlockRow::Record> InterlockRow::ToRecord(const ZoneInfo& z) {
  Record b;
  Checked in;
  auto& h = b.InterlockZone;
  PutHead(in, z, h);
  b.Inputs = Map(in, z.inputs(), ToInput<qnex::interlock_zone::Input>);
  b.Outputs = Map(in, z.outputs(), ToOutput<qnex::interlock_zone::Output>);
  b.DoorIDs.assign(z.doorids().begin(), z.doorids().end());
  // Counted from the finished lists, so header and lists agree. Setting them through the checker
  // refuses a number too large for its field.
  in.Set(h.NumInputs, "inputs", b.Inputs.size());
  in.Set(h.NumOutputs, "outputs", b.Outputs.size());
  in.Set(h.NumDoors, "doors", b.DoorIDs.size());
  return std::move(in).Finish(std::move(b));
}

// An interlock zone has neither an alarmed flag nor its own action list, so the plain head is
// enough; its actions come back with the outputs.
InterlockRow::ZoneInfo InterlockRow::FromRecord(const Record& b) {
  ZoneInfo z;
  const auto& h = b.InterlockZone;
  GetHead(h, z);
  for (const auto& in : b.Inputs) FromInput(in, z.add_inputs());
  for (const auto& out : b.Outputs) FromOutput(out, z.add_outputs());
  for (auto id : b.DoorIDs) z.add_doorids(id);
  return z;
}

}  // namespace relvane::gateway::service::zone::impl
