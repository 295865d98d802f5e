// The zone kinds between the API and the device records, and the checks of
// an Add.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "gateway/service/zone/impl/convert.h"
#include "tests/support/call.h"

namespace relvane::gateway::service::zone::impl {
namespace {

using google::protobuf::util::MessageDifferencer;
using test::FromText;

// Each copy ends in a space, so the pieces join straight into text-format messages. A text list
// takes no comma after its last element, so callers write that one themselves: Repeat("1,", 15) +
// "1]" gives 16 elements.
std::string Repeat(const std::string& item, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += item + " ";
  return s;
}

// Row brings its own AddRequest and Validate, so one helper serves the different zone kinds.
// Success becomes the empty string, which lets a case compare one string whether it expects
// acceptance or an error.
template <typename Row>
std::string Check(const std::string& zones) {
  auto st = Row::Validate(FromText<typename Row::AddRequest>(zones).zones());
  return st ? "" : st.error().Text();
}

// The cases fix the order of the checks as well as the limits. Counts go zone by zone, and only
// when they all pass do the widths get their turn, so a type of 300 in the first zone loses to six
// actions in the second. Count errors leave out the zone; width errors give the zero-based path to
// the field.
TEST(ZoneValidation, CountsThenWidthsFirstFailureWins) {
  struct Case {
    std::string name;
    std::function<std::string()> check;
    std::string error;
  };
  // Both strings sit exactly at their limits, so one more entry makes the 65th reader or the 6th
  // action. Lambdas below capture them by reference, so they must stay in scope until the loop has
  // run.
  const std::string members64 = Repeat("members {}", 64), actions5 = Repeat("actions { deviceID: 1 }", 5);
  // A case holds a function, not a result, so that its validation runs in the loop under the trace
  // with its name.
  const std::vector<Case> cases{
      {"no zones", [] { return Check<APBRow>(""); }, "Zones should not be nil"},
      {"anti-passback at the limits",
       [&] { return Check<APBRow>("zones { " + members64 + actions5 + "bypassGroupIDs: [" + Repeat("1,", 15) + "1] }"); },
       ""},
      {"65 readers in the second zone", [&] { return Check<APBRow>("zones {} zones { members {} " + members64 + "}"); },
       "Too many readers: 65 > 64"},
      {"readers before actions",
       [&] { return Check<APBRow>("zones { members {} " + members64 + actions5 + "actions {} }"); },
       "Too many readers: 65 > 64"},
      {"a reader type wider than its byte", [] { return Check<APBRow>("zones {} zones { members { readerType: 256 } }"); },
       "Too large zones[1].members[0].readerType: 256 > 255"},
      {"counts of every zone before any width",
       [&] { return Check<TimedAPBRow>("zones { type: 300 } zones { " + actions5 + "actions {} }"); },
       "Too many actions: 6 > 5"},
      {"timed type", [] { return Check<TimedAPBRow>("zones { type: 300 }"); }, "Too large zones[0].type: 300 > 255"},
      {"doors before sensors",
       [] { return Check<FireAlarmRow>("zones { doorIDs: [" + Repeat("1,", 32) + "1] " + Repeat("sensors {}", 9) + "}"); },
       "Too many doors: 33 > 32"},
      {"nine sensors", [] { return Check<FireAlarmRow>("zones { " + Repeat("sensors {}", 9) + "}"); },
       "Too many sensors: 9 > 8"},
      {"sensor port", [] { return Check<FireAlarmRow>("zones { sensors { port: 300 } }"); },
       "Too large zones[0].sensors[0].port: 300 > 255"},
      {"sensor duration", [] { return Check<FireAlarmRow>("zones { sensors { port: 3 duration: 70000 } }"); },
       "Too large zones[0].sensors[0].duration: 70000 > 65535"},
      {"an action's delay", [] { return Check<FireAlarmRow>("zones { actions {} actions { delay: 70000 } }"); },
       "Too large zones[0].actions[1].delay: 70000 > 65535"},
      {"lock: 17 unlock groups", [] { return Check<LockRow>("zones { unlockGroupIDs: [" + Repeat("1,", 16) + "1] }"); },
       "Too many unlock groups: 17 > 16"},
      {"lifts before floors",
       [] {
         // The first lift has 256 + 1 = 257 floors and the zone 1 + 32 = 33 lifts. Both limits are
         // broken at once, so the error shows which check comes first.
         return Check<LiftRow>("zones { lifts { floorIndexes: [" + Repeat("1,", 256) + "1] } " + Repeat("lifts {}", 32) +
                               "}");
       },
       "Too many lifts: 33 > 32"},
      {"257 floors", [] { return Check<LiftRow>("zones { lifts {} lifts { floorIndexes: [" + Repeat("1,", 256) + "1] } }"); },
       "Too many floors: 257 > 256"},
      {"a floor index wider than its byte", [] { return Check<LiftRow>("zones { lifts { floorIndexes: [3, 300] } }"); },
       "Too large zones[0].lifts[0].floorIndexes[1]: 300 > 255"},
      {"intrusion: the first zone's cards before the second zone's members",
       [] { return Check<IntrusionAlarmRow>("zones { " + Repeat("cards {}", 200) + "} zones { " + Repeat("members {}", 300) + "}"); },
       "Too many cards: 200 > 128"},
      {"129 members", [] { return Check<IntrusionAlarmRow>("zones { " + Repeat("members {}", 129) + "}"); },
       "Too many members: 129 > 128"},
      {"65 doors", [] { return Check<IntrusionAlarmRow>("zones { doorIDs: [" + Repeat("1,", 64) + "1] }"); },
       "Too many doors: 65 > 64"},
      {"128 members and 64 doors",
       [] { return Check<IntrusionAlarmRow>("zones { " + Repeat("members {}", 128) + "doorIDs: [" + Repeat("1,", 63) + "1] }"); },
       ""},
      {"arm delay", [] { return Check<IntrusionAlarmRow>("zones { armDelay: 300 }"); },
       "Too large zones[0].armDelay: 300 > 255"},
      {"card data longer than its field",
       [] { return Check<IntrusionAlarmRow>(R"(zones { cards { data: "0123456789012345678901234567890123" } })"); },
       "Too large zones[0].cards[0].data: 34 > 32"},
      {"card size", [] { return Check<IntrusionAlarmRow>("zones { cards { size: -1 } }"); },
       "Too small zones[0].cards[0].size: -1 < 0"},
      {"interlock: outputs of the first zone before inputs of the second",
       [] { return Check<InterlockRow>("zones { " + Repeat("outputs {}", 9) + "} zones { " + Repeat("inputs {}", 5) + "}"); },
       "Too many outputs: 9 > 8"},
      {"five inputs", [] { return Check<InterlockRow>("zones { " + Repeat("inputs {}", 5) + "}"); },
       "Too many inputs: 5 > 4"},
      {"interlock at the limits",
       [] { return Check<InterlockRow>("zones { " + Repeat("inputs {}", 4) + Repeat("outputs {}", 8) + "doorIDs: [1,2,3,4] }"); },
       ""},
      {"output event", [] { return Check<InterlockRow>("zones { outputs { event: 106752 } }"); },
       "Too large zones[0].outputs[0].event: 106752 > 65535"},
      {"output action", [] { return Check<InterlockRow>("zones { outputs { action { type: ACTION_SOUND sound { soundIndex: 70000 } } } }"); },
       "Too large zones[0].outputs[0].action.sound.soundIndex: 70000 > 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(), c.error);
  }
}

// Takes a zone to its device record and back and compares the whole messages. The text must
// already have the form the record gives back: a name with outer blanks, card data under 32 bytes
// or an action without a device would return changed.
template <typename Row>
void RoundTrip(const std::string& text) {
  SCOPED_TRACE(text);
  auto zone = FromText<typename Row::ZoneInfo>(text);
  auto rec = Row::ToRecord(zone);
  // ASSERT leaves this helper before an empty result is dereferenced, but the calling test goes on
  // to the next kind.
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  auto back = Row::FromRecord(*rec);
  EXPECT_TRUE(MessageDifferencer::Equals(back, zone)) << back.DebugString();
}

TEST(ZoneConversions, EveryKindRoundTrips) {
  // The second action has type ACTION_NONE yet must come back, since the device id, not the type,
  // marks a slot as used.
  constexpr const char* kActions =
      "actions { deviceID: 20 type: ACTION_RELAY relay { relayIndex: 2 signal { count: 3 onDuration: 100 } } } "
      "actions { deviceID: 21 type: ACTION_NONE }";
  // The empty third reader and the bypass group 0 must survive, so the counts and not the contents
  // decide how many entries are read back. A reset duration of 86400 needs more than 16 bits.
  RoundTrip<APBRow>(std::string(R"(zoneID: 7 name: "Lobby" type: SOFT disabled: true alarmed: true resetDuration: 86400
      members { deviceID: 11 } members { deviceID: 12 readerType: EXIT } members {} bypassGroupIDs: [5, 0] )") + kActions);
  RoundTrip<TimedAPBRow>(std::string(R"(zoneID: 7 name: "T" type: SOFT resetDuration: 3 members { deviceID: 11 }
      bypassGroupIDs: [5] )") + kActions);
  // Port 44 and duration 4464 are what 300 and 70000 would leave in 8 and 16 bits (300 - 256,
  // 70000 - 65536). Given as such they are in range and must return unchanged.
  RoundTrip<FireAlarmRow>(std::string(R"(zoneID: 3 name: "F" alarmed: true doorIDs: [1, 2]
      sensors { deviceID: 20 port: 44 type: NORMALLY_CLOSED duration: 4464 } sensors {} )") + kActions);
  RoundTrip<LockRow>(std::string(R"(zoneID: 4 name: "L" lockScheduleID: 7 unlockScheduleID: 9 bidirectionalLock: true
      disabled: true doorIDs: [3] bypassGroupIDs: [5] unlockGroupIDs: [6] )") + kActions);
  // Each lift keeps its own floor list, here three floors and none; 255 is the largest index a
  // byte holds.
  RoundTrip<LiftRow>(std::string(R"(zoneID: 5 name: "LZ" activateScheduleID: 7 deactivateScheduleID: 9 alarmed: true
      lifts { liftID: 2 floorIndexes: [1, 44, 255] } lifts { liftID: 3 } unlockGroupIDs: [8] )") + kActions);
  // The raw string leaves the escapes to protobuf's text parser, so the zero bytes do not end the
  // text early. The data is written out in full because the way back returns the whole field,
  // whatever the card's size says.
  RoundTrip<IntrusionAlarmRow>(R"(zoneID: 8 name: "I" disabled: true armDelay: 255 alarmDelay: 5 doorIDs: [3]
      groupIDs: [4, 5] cards { type: CARD_TYPE_CSN size: 4 data: "\xde\x00\x00\xef\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000" }
      members { deviceID: 11 input: 255 operation: 8 } inputs { deviceID: 20 port: 3 switchType: NORMALLY_CLOSED duration: 258 operation: 2 }
      outputs { event: 41216 action { deviceID: 20 type: ACTION_RELEASE_ALARM } })");
  RoundTrip<InterlockRow>(R"(zoneID: 6 name: "X" inputs { deviceID: 20 port: 3 operation: 255 }
      outputs { event: 41216 action { deviceID: 20 type: ACTION_LOCK_DEVICE } } doorIDs: [1, 2])");
}

TEST(ZoneConversions, TowardsTheDevice) {
  // Names lose their blanks and are cut to the field.
  auto apb = *APBRow::ToRecord(FromText<qnex::apb_zone::ZoneInfo>(R"(name: "  Lobby  ")"));
  EXPECT_EQ(apb.Name.Text(), "Lobby");
  auto longName = *LockRow::ToRecord(FromText<qnex::lock_zone::ZoneInfo>("name: \"" + std::string(150, 'n') + "\""));
  // A name of 150 characters is cut, not refused, and all 144 that fit come back, so a full field
  // needs no terminator.
  EXPECT_EQ(LockRow::FromRecord(longName).name(), std::string(144, 'n'));
  // An action without a device is written but never read back.
  auto lock = *LockRow::ToRecord(FromText<qnex::lock_zone::ZoneInfo>("actions { type: ACTION_LOCK_DEVICE }"));
  EXPECT_EQ(lock.Alarm[0].Type, proto::command::config::data::ACTION_LOCK_DEVICE);
  EXPECT_EQ(LockRow::FromRecord(lock).actions_size(), 0);
  // The lift zone's schedules travel in the lock and unlock fields.
  auto lift = *LiftRow::ToRecord(FromText<qnex::lift_zone::ZoneInfo>("activateScheduleID: 7 deactivateScheduleID: 9"));
  EXPECT_EQ(lift.LockScheduleID, 7u);
  EXPECT_EQ(lift.UnlockScheduleID, 9u);
  // A card's shorter data is followed by zeros and comes back whole; an
  // output without an action runs the all-zero action.
  auto intrusion = *IntrusionAlarmRow::ToRecord(FromText<qnex::intrusion_zone::ZoneInfo>(
      R"(cards { type: CARD_TYPE_CSN size: 4 data: "\x01\x02\x03\x04" } outputs { event: 5 })"));
  EXPECT_EQ(intrusion.IntrusionAlarmZone.NumCards, 1);
  EXPECT_EQ(intrusion.Cards[0].Data[3], 4);
  EXPECT_EQ(intrusion.Cards[0].Data[4], 0);
  EXPECT_EQ(intrusion.Outputs[0].Action, proto::command::config::data::VL2Action{});
  auto read = IntrusionAlarmRow::FromRecord(intrusion);
  EXPECT_EQ(read.cards(0).data().size(), 32u);
  // The size stays 4 although the data has grown to 32 bytes; it is what still tells the given
  // bytes from the zeros after them.
  EXPECT_EQ(read.cards(0).size(), 4);
  EXPECT_TRUE(MessageDifferencer::Equals(read.outputs(0).action(), qnex::action::Action{}));
}

TEST(ZoneConversions, FromTheDeviceCountsAreTrustedUpToTheArrays) {
  data::VL2AntiPassbackZone apb;
  // These counts exceed the record's arrays. FromRecord must cut them to the array lengths, 70 to
  // 64 and 20 to 16, or it would read past the end.
  apb.NumReaders = 70, apb.NumBypassGroups = 20, apb.Disabled = 2;
  apb.Alarm[0] = {.DeviceID = 0, .Type = 6};  // no device: not an action
  apb.Alarm[3] = {.DeviceID = 9, .Type = 0};  // a device: an action, even of type 0
  auto a = APBRow::FromRecord(apb);
  EXPECT_EQ(a.members_size(), 64);
  EXPECT_EQ(a.bypassgroupids_size(), 16);
  // A flag of 2 reads as false; the flags set to 1 further down read as true.
  EXPECT_FALSE(a.disabled());
  // Alarm slots are chosen by device id, and gaps close up: slot 3 becomes action 0.
  ASSERT_EQ(a.actions_size(), 1);
  EXPECT_EQ(a.actions(0).deviceid(), 9u);

  data::VL2FireAlarmZone fire;
  fire.NumDoors = 40, fire.NumSensors = 9, fire.Alarmed = 1;
  auto f = FireAlarmRow::FromRecord(fire);
  EXPECT_EQ(f.doorids_size(), 32);
  EXPECT_EQ(f.sensors_size(), 8);
  EXPECT_TRUE(f.alarmed());
  EXPECT_FALSE(f.disabled());

  data::VL2LiftLockUnlockZone lift;
  lift.NumLifts = 40, lift.NumUnlockGroups = 200;
  // Floor counts are cut for each lift separately: 1000 becomes 256 here, while the next lift
  // keeps its zero.
  lift.LiftFloors[0].NumFloors = 1000;
  auto l = LiftRow::FromRecord(lift);
  EXPECT_EQ(l.lifts_size(), 32);
  EXPECT_EQ(l.lifts(0).floorindexes_size(), 256);
  EXPECT_EQ(l.lifts(1).floorindexes_size(), 0);
  EXPECT_EQ(l.unlockgroupids_size(), 16);

  data::VL2InterlockZoneBlob interlock;
  interlock.InterlockZone.Disabled = 2;
  // Inputs can be resized, and its own length decides how many are read. All six come back,
  // although an Add accepts only four.
  interlock.Inputs.resize(6);
  auto i = InterlockRow::FromRecord(interlock);
  EXPECT_EQ(i.inputs_size(), 6);
  EXPECT_FALSE(i.disabled());

  // The status number passes through unchanged, whereas the disabled flag is read as in the zones:
  // 2 gives false, 1 gives true.
  auto s = convertToZoneStatus({.ZoneID = 4, .Status = static_cast<data::ZoneStatus>(9), .Disabled = 2});
  EXPECT_EQ(s.zoneid(), 4u);
  EXPECT_EQ(static_cast<int>(s.status()), 9);
  EXPECT_FALSE(s.disabled());
  EXPECT_TRUE(convertToZoneStatus({.ZoneID = 4, .Disabled = 1}).disabled());
}

}  // namespace
}  // namespace relvane::gateway::service::zone::impl
