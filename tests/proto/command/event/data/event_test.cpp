/*
 * Checks the byte layout of event records, the splitting and naming of event codes, and the views
 * that read an event's 32-byte entity field. The meaning of that field depends on the event code,
 * so the view tests set a code and raw bytes together and compare what each view returns. C and
 * Entity build those inputs.
 */
#include "proto/command/event/data/event.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/record_golden.h"

namespace relvane::proto::command::event::data {
namespace {

using test::Golden;

// The cast also lets through values that have no name of their own, such as 0x1102, which the
// fallback tests need.
EventCode C(std::uint16_t v) { return static_cast<EventCode>(v); }

// Puts head at the front and fill in the remaining bytes. head must hold at most 32 values,
// because the copy loop has no bound of its own.
std::array<std::uint8_t, 32> Entity(std::initializer_list<std::uint8_t> head, std::uint8_t fill = 0) {
  std::array<std::uint8_t, 32> a{};
  a.fill(fill);
  std::size_t i = 0;
  for (auto b : head) a[i++] = b;
  return a;
}

// Multi-byte numbers are stored low byte first, so code 0x1102 appears as 0211, and the signed
// value -1 is ff. In the event config the two filters take 8 bytes each and the 240 zeros are 30
// more, which makes 32 slots.
const std::vector<Golden<EventRecords>> kGolden{
    {"event with a user text, card sub-code, key and image flag",
     VL2Event{0x01020304, 0x5F000000, 1001, Entity({'1', '2', '3', '4'}), C(0x1102), 1, 1},
     "04030201 | 0000005f | e9030000 | 31323334 00*28 | 0211 | 01 | 01"},
    {"filter", VL2EventFilter{VL2UserID::Of("u7"), 100, 200, C(0x1000), 3},
     "7537 00*30 | 64000000 | c8000000 | 0010 | 03 | 00"},
    {"input info, port value -1", VL2EventInputInfo{0x41424344, 1, -1}, "44434241 | 0100 | ff"},
    {"alarm zone", VL2EventAlarmZoneInfo{7, 8, 9, 2}, "07000000 | 08000000 | 09000000 | 0200"},
    {"interlock zone", VL2EventInterlockZoneInfo{5, {3, 0, 7, 0}},
     "05000000 | 03000000 00000000 07000000 00000000"},
    {"extended header", VL2EventExtHeader{500, 0x303, 0x1c}, "f4010000 | 03030000 | 1c000000"},
    {"extended info", VL2EventExtInfo{0x11223344, 42, C(0x4504)}, "44332211 | 2a000000 | 0445 | 0000"},
    {"image filter", VL2ImageEventFilter{0x12, {}, 7}, "12 | 000000 | 07000000"},
    {"event config with two image filters",
     VL2EventConfig{2, {VL2ImageEventFilter{0x12, {}, 7}, VL2ImageEventFilter{0x50, {}, 0}}, {}},
     "02000000 | 12000000 07000000 | 50000000 00000000 | 00*240 | 00*32"},
};

TEST(EventRecords, Golden) { test::CheckGolden(kGolden); }

TEST(EventRecords, PrintedWithCodeNames) {
  VL2EventFilter f{VL2UserID::Of("a"), 1, 2, C(0x1000), 0};
  // The user ID prints as its 32 raw bytes, not as text, so "a" shows as 97 followed by zeros.
  EXPECT_EQ(fmt::format("{:+}", f),
            "{UserID:[97 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0] Start:1 End:2 "
            "Code:VL2_EVENT_VERIFY_SUCCESS TNAKey:0}");
  VL2TNAEvent t{7, 8, 9, VL2UserID::Of(""), C(0x1102), 3};
  // Only the tail is compared: 0x1102 has no name and prints in decimal as 4354.
  EXPECT_NE(fmt::format("{}", t).find(" EventCode(4354) 3}"), std::string::npos) << fmt::format("{}", t);
}

TEST(EventCodes, SplitAndZones) {
  struct Case {
    std::uint16_t code;
    CodeSplit split;
    bool zone;
  };
  // Usually the low byte is the sub-code, so 0x1102 splits into 0x1100 and 2. Some codes stay
  // whole although their low byte is not zero: 0x4503 is kept, while its neighbour 0x4504 splits
  // into 0x4500 and 4. The zone samples sit around the edges of the zone ranges.
  const Case cases[] = {
      {0x1000, {0x1000, 0}, false}, {0x1102, {0x1100, 2}, false}, {0x3201, {0x3201, 0}, false},
      {0x3202, {0x3202, 0}, false}, {0x4501, {0x4501, 0}, false}, {0x4503, {0x4503, 0}, false},
      {0x4504, {0x4500, 4}, false}, {0x3050, {0x3000, 0x50}, false}, {0x6000, {0x6000, 0}, true},
      {0x6F00, {0x6F00, 0}, true},  {0x8300, {0x8300, 0}, true},     {0x8400, {0x8400, 0}, false},
      {0x9801, {0x9800, 1}, true},  {0x9B00, {0x9B00, 0}, true},     {0xA600, {0xA600, 0}, true},
      {0xA700, {0xA700, 0}, false}, {0xB200, {0xB200, 0}, true},     {0xB300, {0xB300, 0}, false},
      {0xB400, {0xB400, 0}, false}, {0xB500, {0xB500, 0}, true},     {0xBBFF, {0xBB00, 0xFF}, true},
      {0xBC00, {0xBC00, 0}, false}, {0x5000, {0x5000, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:#x}", c.code));
    EXPECT_EQ(SplitCode(c.code), c.split);
    EXPECT_EQ(IsZoneEvent(C(c.code)), c.zone);
  }
  int zones = 0;
  // Tries all 256 high bytes with a zero low byte, so a family wrongly gained or lost between the
  // samples above changes the total.
  for (std::uint32_t hi = 0; hi < 0x100; ++hi) zones += IsZoneEvent(C(static_cast<std::uint16_t>(hi << 8))) ? 1 : 0;
  EXPECT_EQ(zones, 49);
}

TEST(EventCodes, NamesAndFallback) {
  EXPECT_EQ(NamedCodes(), 134u);
  // Names are looked up by the whole code: 0x3050 and 0x4504 have names although SplitCode divides
  // them. Codes without a name fall back to their decimal value, so 0x1F00 gives 7936.
  const std::pair<std::uint16_t, const char*> cases[] = {
      {0x1000, "VL2_EVENT_VERIFY_SUCCESS"},
      {0xC200, "VL2_EVENT_MEMORY_FULL_MIGRATION"},
      {0x3201, "VL2_EVENT_DEVICE_TIMEZONE_SET"},
      {0x4504, "VL2_EVENT_DEVICE_FACTORY_RESET_WITHOUT_ETHERNET"},
      {0x3050, "VL2_EVENT_DEVICE_SYSTEM_ERROR_OPENGL"},
      {0x2000, "VL2_EVENT_USER_ENROLL_SUCCESS"},
      {0xBB00, "VL2_EVENT_ZONE_LIFT_LOCK_ALARM_CLEAR"},
      {0x1102, "EventCode(4354)"},
      {0x1F00, "EventCode(7936)"},
      {0x0000, "EventCode(0)"},
      {0xFFFF, "EventCode(65535)"},
  };
  for (const auto& [code, want] : cases) {
    EXPECT_EQ(String(C(code)), want);
    EXPECT_EQ(fmt::format("{}", C(code)), want);
  }
}

// The entity views, by code and bytes.
TEST(EventViews, ByCode) {
  struct Case {
    const char* name;
    std::uint16_t code;
    std::array<std::uint8_t, 32> entity;
    std::uint32_t uid;
    bool card;
  };
  auto cut = Entity({}, 0);
  cut[31] = 0xC3;  // a two-byte sequence cut by the end of the field
  const auto inputFF = Entity({0x01, 0x00, 0x00, 0x80, 0x01, 0x00, 0x01});
  // Door and lift codes give the first four bytes as a number even when the field is valid text,
  // so lift bytes 2, 1 give 0x102. Under the text rule a valid UTF-8 field gives 0: "1234" with
  // zeros behind it is text, but with 0xFF behind it the same four bytes give 0x34333231.
  const Case cases[] = {
      {"zeros, door", 0x5000, Entity({}), 0, false},
      {"zeros, lift", 0x7000, Entity({}), 0, false},
      {"zeros, zone", 0x6000, Entity({}), 0, false},
      {"zeros, other", 0x1000, Entity({}), 0, false},
      {"zeros, card", 0x1102, Entity({}), 0, true},
      {"user text", 0x1000, Entity({'1', '2', '3', '4'}), 0, false},
      {"not UTF-8", 0x1000, Entity({'1', '2', '3', '4'}, 0xFF), 0x34333231, false},
      {"sequence cut at the end", 0x1000, cut, 0, false},
      {"door with text behind", 0x5000, Entity({7, 0, 0, 0, 'a', 'b'}), 7, false},
      {"door family end", 0x5E00, Entity({1}), 1, false},
      {"lift", 0x7900, Entity({2, 1}), 0x102, false},
      {"zone sub-code", 0x9801, Entity({9, 0, 0, 0, 0xFF}), 9, false},
      {"whole code, text rule", 0x3201, Entity({0xFF, 0, 0, 0}), 0xFF, false},
      {"no card for 0x1101", 0x1101, Entity({1}), 0, false},
      {"no card for 0x1202", 0x1202, Entity({1}), 0, false},
      {"no card for 0x1002", 0x1002, Entity({1}), 0, false},
      {"input, byte 0x80 breaks UTF-8", 0x3F00, inputFF, 0x80000001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VL2Event e;
    e.Code = C(c.code);
    e.EntityID = c.entity;
    EXPECT_EQ(GetUID(e), c.uid);
    auto card = GetCardData(e);
    if (c.card) {
      // Card data is the whole 32-byte field, zeros included. An empty result therefore means that
      // the code carries no card, not that the card is blank.
      EXPECT_EQ(card, Bytes(e.EntityID.begin(), e.EntityID.end()));
    } else {
      EXPECT_TRUE(card.empty());
    }
  }
}

TEST(EventViews, InputAlarmAndInterlock) {
  VL2Event e;
  // The bytes hold a 32-bit device ID, a 16-bit port and a one-byte value. All are below 0x80, so
  // they also pass as text and GetUID gives 0.
  e.EntityID = Entity({0x44, 0x43, 0x42, 0x41, 0x01, 0x00, 0x01});
  for (std::uint16_t code : {0x3F00, 0x4600, 0x4700, 0x4701}) {
    e.Code = C(code);
    auto in = GetInputInfo(e);
    ASSERT_TRUE(in.has_value()) << code;
    EXPECT_EQ(*in, (VL2EventInputInfo{0x41424344, 1, 1}));
    EXPECT_EQ(GetUID(e), 0u) << "the bytes are valid UTF-8";
    EXPECT_FALSE(GetAlarmZoneInfo(e).has_value());
  }
  // Byte 6 is the value and is signed, so 0xFF must read as -1.
  e.EntityID[6] = 0xFF;
  e.Code = C(0x3F00);
  EXPECT_EQ(GetInputInfo(e)->Value, -1);
  e.Code = C(0x1000);
  EXPECT_FALSE(GetInputInfo(e).has_value());

  // Three 32-bit numbers and a 16-bit one take 14 bytes. The 0xEE right behind them must not leak
  // into the last field.
  e.EntityID = Entity({3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0xEE});
  for (std::uint16_t code : {0x9300, 0x9801}) {
    e.Code = C(code);
    auto z = GetAlarmZoneInfo(e);
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(*z, (VL2EventAlarmZoneInfo{3, 4, 5, 6}));
    EXPECT_EQ(GetUID(e), 3u);
  }
  e.Code = C(0x9400);
  EXPECT_FALSE(GetAlarmZoneInfo(e).has_value());

  // The zone ID and four 32-bit slots take 20 bytes, so 0xAA lies just outside. The empty second
  // slot must stay in place and not be closed up.
  e.EntityID = Entity({8, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0xAA});
  e.Code = C(0xA000);
  auto il = GetInterlockZoneInfo(e);
  ASSERT_TRUE(il.has_value());
  EXPECT_EQ(*il, (VL2EventInterlockZoneInfo{8, {3, 0, 7, 0}}));
  e.Code = C(0xA100);
  EXPECT_FALSE(GetInterlockZoneInfo(e).has_value());
}

}  // namespace
}  // namespace relvane::proto::command::event::data
