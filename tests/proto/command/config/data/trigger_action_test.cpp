/*
 * Tests records whose type byte decides how a fixed data area is read, for triggers and for
 * actions. Two case tables put raw bytes in the area and expect either the decoded member or no
 * value plus a logged warning; another test goes from member to type and area. The golden table
 * then pins the bytes of the members, of a trigger and action pair, and of the full configuration.
 * Reading and writing must agree on the same area layout, so a layout change touches both kinds of
 * table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/command/config/data/trigger_action.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::config::data {
namespace {

// Copies the listed bytes to the front of an N-byte area and leaves the rest zero, so a case names
// only the bytes it cares about. The list may hold at most N bytes, as the loop does not check the
// length.
template <std::size_t N>
std::array<std::uint8_t, N> Area(std::initializer_list<std::uint8_t> head) {
  std::array<std::uint8_t, N> a{};
  std::size_t i = 0;
  for (auto b : head) a[i++] = b;
  return a;
}

struct TriggerCase {
  std::string name;
  std::uint8_t type;
  std::array<std::uint8_t, 8> data;
  // An empty value marks a type with no member to decode; the test then also expects the warning
  // in the log.
  std::optional<TriggerMember> want;
};

TEST(TriggerUnion, DecodesTheMemberItsTypeNames) {
  // Areas hold numbers low byte first: 00 10 is event code 0x1000, and 2A 00 00 00 is schedule 42.
  // The cases without a member still carry data, which shows that the type alone decides and
  // leftover bytes are not interpreted.
  const std::vector<TriggerCase> cases{
      {"event code 0x1000", TRIGGER_EVENT, Area<8>({0x00, 0x10, 0xAA, 0xBB}), VL2EventTrigger{0x1000, {0xAA, 0xBB}}},
      {"input", TRIGGER_INPUT, Area<8>({3, 1, 0x34, 0x12, 7, 0, 0, 0}), VL2InputTrigger{3, 1, 0x1234, 7}},
      {"end of schedule 42", TRIGGER_SCHEDULE, Area<8>({1, 0, 0, 0, 0x2A, 0, 0, 0}),
       VL2ScheduleTrigger{SCHEDULE_TRIGGER_ON_END, 42}},
      {"none", TRIGGER_NONE, Area<8>({1, 2, 3}), std::nullopt},
      {"unknown 9", 9, Area<8>({1, 2, 3}), std::nullopt},
  };
  for (const auto& c : cases) {
    VL2Trigger t;
    t.Type = c.type;
    t.TriggerData = c.data;
    // Kept for comparison, because reading the member must alter neither the type nor the raw
    // area.
    const VL2Trigger before = t;
    // Capture has to start before the call and be collected right after it, so the text belongs to
    // this case alone.
    testing::internal::CaptureStderr();
    auto got = t.GetTrigger();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(t, before) << c.name << ": the record is left unchanged";
    if (!c.want) {
      EXPECT_NE(log.find("Unsupported trigger type"), std::string::npos) << c.name << ": " << log;
      // The warning must also name the offending type, so that a log line can be traced back to
      // its record.
      EXPECT_NE(log.find(fmt::format("[type:{}]", c.type)), std::string::npos) << c.name << ": " << log;
    }
  }
}

struct ActionCase {
  std::string name;
  std::uint8_t type;
  std::array<std::uint8_t, 24> data;
  std::optional<ActionMember> want;
};

TEST(ActionUnion, DecodesTheMemberItsTypeNames) {
  // Matches the 12 bytes used by the relay and output cases: 01 02 03 04, 05 00, 00 01, 00 02, 09
  // 00, read low byte first. In those cases it starts at offset 4, after the index and three
  // reserved bytes.
  const VL2Signal sig{0x04030201, 5, 0x0100, 0x0200, 9};
  const std::vector<ActionCase> cases{
      {"relay", ACTION_RELAY, Area<24>({2, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 1, 0, 2, 9, 0}),
       VL2RelayAction{2, {}, sig}},
      {"ttl output", ACTION_TTL, Area<24>({1, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 1, 0, 2, 9, 0}),
       VL2OutputPortAction{1, {}, sig}},
      // Packed: SoundIndex right after Count; the last four bytes are not read.
      {"sound", ACTION_SOUND, Area<24>({2, 0x34, 0x12, 0x10, 0x00}), VL2SoundAction{2, 0x1234, 16, {}}},
      {"display", ACTION_DISPLAY, Area<24>({30, 0, 0, 0, 7, 0, 0, 0, 0x0A, 0x0B, 0, 0}),
       VL2DisplayAction{30, {}, 7, 0x0B0A}},
      // All three signals are decoded whatever Count says.
      {"buzzer", ACTION_BUZZER,
       Area<24>({1, 0, 0, 0, 1, 1, 10, 0, 20, 0, 2, 0, 30, 0, 40, 0, 3, 1, 50, 0, 60, 0}),
       VL2BuzzerAction{1, {}, {VL2BuzzerSignal{1, 1, 10, 20}, {2, 0, 30, 40}, {3, 1, 50, 60}}}},
      {"led", ACTION_LED, Area<24>({3, 0, 0, 0, 4, 0, 10, 0, 20, 0, 5, 0, 30, 0, 40, 0, 6, 0, 50, 0, 60, 0}),
       VL2LEDAction{3, {}, {VL2LEDSignal{4, 0, 10, 20}, {5, 0, 30, 40}, {6, 0, 50, 60}}}},
      {"lift", ACTION_LIFT, Area<24>({5, 0, 0, 0, 1, 0xFF, 0xFF}), VL2LiftAction{5, LIFT_ACTION_DEACTIVATE_FLOORS}},
      {"lock device", ACTION_LOCK_DEVICE, Area<24>({1}), std::nullopt},
      {"none", ACTION_NONE, Area<24>({}), std::nullopt},
      {"auth fail", ACTION_AUTH_FAIL, Area<24>({}), std::nullopt},
      {"unknown 200", 200, Area<24>({}), std::nullopt},
  };
  // The failing types include named ones such as the device lock as well as the unknown 200; both
  // kinds must give no value and a warning.
  for (const auto& c : cases) {
    VL2Action a;
    a.Type = c.type;
    a.ActionData = c.data;
    testing::internal::CaptureStderr();
    auto got = a.GetAction();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.name;
    if (!c.want) {
      EXPECT_NE(log.find("Unsupported action type"), std::string::npos) << c.name << ": " << log;
      EXPECT_NE(log.find(fmt::format("[type:{}]", c.type)), std::string::npos) << c.name << ": " << log;
    }
  }
}

TEST(ActionUnion, SetWritesTheCodeAndTheMemberFromTheAreasStart) {
  VL2Action a;
  // Fills the area with ones first, so that bytes left over from an earlier, longer member would
  // be seen. The lift member covers five bytes, and the other 19 must become zero.
  a.ActionData.fill(0xFF);
  a.SetAction(VL2LiftAction{5, LIFT_ACTION_RELEASE_FLOORS});
  EXPECT_EQ(a.Type, ACTION_LIFT);
  EXPECT_EQ(a.ActionData, Area<24>({5, 0, 0, 0, 2})) << "the rest of the area is cleared";
  // Reading back what was just written ties the two directions together: the type code that was
  // set must select the same member.
  EXPECT_EQ(a.GetAction(), ActionMember(VL2LiftAction{5, LIFT_ACTION_RELEASE_FLOORS}));
  VL2Trigger t;
  // The trigger side follows the same rule with an 8-byte area: the schedule number starts at byte
  // 4, after the trigger kind and three reserved bytes.
  t.SetTrigger(VL2ScheduleTrigger{SCHEDULE_TRIGGER_ON_END, 42});
  EXPECT_EQ(t.Type, TRIGGER_SCHEDULE);
  EXPECT_EQ(t.TriggerData, Area<8>({1, 0, 0, 0, 0x2A, 0, 0, 0}));
}

VL2TriggerAction Item() {
  VL2TriggerAction item;
  item.Trigger.DeviceID = 0x11223344;
  item.Trigger.Type = TRIGGER_EVENT;
  // Marks the first byte of the trigger area, and below the last byte of the action area, so both
  // edges are pinned. The pair takes 16 + 32 = 48 bytes.
  item.Trigger.TriggerData[0] = 0xEE;
  item.Action.DeviceID = 0x55667788;
  item.Action.Type = ACTION_RELAY;
  item.Action.StopFlag = STOP_ON_DOOR_CLOSED;
  item.Action.Delay = 0x0102;
  item.Action.ActionData[23] = 0x99;
  return item;
}

VL2TriggerActionConfig Config() {
  VL2TriggerActionConfig cfg;
  // The count is 2 but slot 0 stays empty, so the filled item sits one full slot into the array
  // and shows the distance between slots.
  cfg.NumItems = 2;
  cfg.Items[1] = Item();
  cfg.Reserved2[31] = 0x5A;
  return cfg;
}

// The signal and its hex text belong together: the relay and output rows reuse both, so a change
// to one needs the other.
const VL2Signal kSignal{0x04030201, 5, 0x0100, 0x0200, 9};
constexpr const char* kSignalHex = "01020304 0500 0001 0002 0900";
constexpr const char* kItemHex = "44332211 01 000000 ee 00*7 | 88776655 06 01 0201 00*23 99";

// The configuration has 128 slots of 48 bytes between a 4-byte head and a 32-byte tail, 6180 bytes
// in all. The 126 slots after item 1 account for the 6048 zeros.
const std::vector<test::Golden<TriggerActionRecords>> kGolden{
    {"event trigger", VL2EventTrigger{0x1000, {0xAA, 0xBB}}, "0010 aabb"},
    {"input trigger", VL2InputTrigger{3, 1, 0x1234, 7}, "03 01 3412 07000000"},
    {"end of schedule 42", VL2ScheduleTrigger{SCHEDULE_TRIGGER_ON_END, 42}, "01000000 2a000000"},
    {"signal", kSignal, kSignalHex},
    {"buzzer signal", VL2BuzzerSignal{1, 1, 10, 20}, "01 01 0a00 1400"},
    {"led signal", VL2LEDSignal{4, 0, 10, 20}, "04 00 0a00 1400"},
    {"relay", VL2RelayAction{2, {}, kSignal}, std::string("02 000000 ") + kSignalHex},
    {"ttl output", VL2OutputPortAction{1, {}, kSignal}, std::string("01 000000 ") + kSignalHex},
    // Packed: SoundIndex right after Count.
    {"sound", VL2SoundAction{2, 0x1234, 16, {}}, "02 3412 1000 00*15"},
    {"display", VL2DisplayAction{30, {}, 7, 0x0B0A}, "1e 000000 07000000 0a0b0000"},
    {"buzzer", VL2BuzzerAction{1, {}, {VL2BuzzerSignal{1, 1, 10, 20}, {2, 0, 30, 40}, {3, 1, 50, 60}}},
     "0100 0000 | 01 01 0a00 1400 | 02 00 1e00 2800 | 03 01 3200 3c00"},
    {"led", VL2LEDAction{3, {}, {VL2LEDSignal{4, 0, 10, 20}, {5, 0, 30, 40}, {6, 0, 50, 60}}},
     "0300 0000 | 04 00 0a00 1400 | 05 00 1e00 2800 | 06 00 3200 3c00"},
    {"lift", VL2LiftAction{5, LIFT_ACTION_DEACTIVATE_FLOORS}, "05000000 01"},
    {"trigger", Item().Trigger, "44332211 01 000000 ee 00*7"},
    {"action", Item().Action, "88776655 06 01 0201 00*23 99"},
    {"item", Item(), kItemHex},
    // Item 1 starts at 4 + 48; 126 empty slots, then the reserved tail.
    {"config, item 1 used", Config(), std::string("02 000000 | 00*48 | ") + kItemHex + " | 00*6048 | 00*31 5a"},
};

TEST(TriggerActionRecords, Golden) { test::CheckGolden(kGolden); }

}  // namespace
}  // namespace relvane::proto::command::config::data
