/*
 * Pins the byte layout of the trigger, action and device configuration records, so that a moved or
 * resized field fails a test. The union tests put raw bytes in a record's data area, set its type
 * and compare the decoded member, or the logged complaint when the type has none. The other tests
 * fill fields and look up single encoded bytes by offset, or work directly on the raw Image array
 * of a record. Multi-byte numbers are little-endian.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/command/config/data/records.h"
#include "proto/command/config/data/trigger_action.h"

namespace relvane::proto::command::config::data {
namespace {

// Puts the listed bytes at the front of an N-byte area and leaves the rest zero. The list must not
// be longer than N, because the index is not checked.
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
  // An empty value means that the type has no member to decode; the test then also requires a log
  // line that gives the type's number.
  std::optional<TriggerMember> want;
};

// In the event case 00 10 reads as 0x1000 and the bytes after it stay raw. In the schedule case
// the ID starts at byte 4, so 0x2A there gives 42.
TEST(TriggerUnion, DecodesTheMemberItsTypeNames) {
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
    const VL2Trigger before = t;
    // Only one stderr capture can be active in googletest, so each round ends its capture before
    // the next begins.
    testing::internal::CaptureStderr();
    auto got = t.GetTrigger();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(t, before) << c.name << ": the record is left unchanged";
    if (!c.want) {
      EXPECT_NE(log.find("Unsupported trigger type"), std::string::npos) << c.name << ": " << log;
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
  // The signal of the relay and TTL cases, read from byte 4 of the area: 01 02 03 04 gives
  // 0x04030201, then 05 00, 00 01, 00 02 and 09 00 give 5, 0x0100, 0x0200 and 9.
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

// An item is 48 bytes: the trigger fills bytes 0 to 15 with its data from byte 8, and the action
// starts at 16 with its data from byte 24, so ActionData[23] is byte 47.
TEST(TriggerActionRecords, PackedLayoutRoundTrips) {
  VL2TriggerAction item;
  item.Trigger.DeviceID = 0x11223344;
  item.Trigger.Type = TRIGGER_EVENT;
  item.Trigger.TriggerData[0] = 0xEE;
  item.Action.DeviceID = 0x55667788;
  item.Action.Type = ACTION_RELAY;
  item.Action.StopFlag = STOP_ON_DOOR_CLOSED;
  item.Action.Delay = 0x0102;
  item.Action.ActionData[23] = 0x99;

  ByteWriter w;
  item.Encode(w);
  ASSERT_EQ(w.Size(), VL2TriggerAction::kSize);
  const auto& b = w.Data();
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 9),
            (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11, TRIGGER_EVENT, 0, 0, 0, 0xEE}));
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 16, b.begin() + 24),
            (std::vector<std::uint8_t>{0x88, 0x77, 0x66, 0x55, ACTION_RELAY, STOP_ON_DOOR_CLOSED, 0x02, 0x01}));
  EXPECT_EQ(b[47], 0x99);

  VL2TriggerActionConfig cfg;
  cfg.NumItems = 2;
  cfg.Items[1] = item;
  cfg.Reserved2[31] = 0x5A;
  ByteWriter cw;
  cfg.Encode(cw);
  // The whole item table is written although NumItems is 2: 4 + 128 * 48 + 32 = 6180, which puts
  // Reserved2[31] on the last byte.
  ASSERT_EQ(cw.Size(), 6180u);
  EXPECT_EQ(cw.Data()[0], 2);
  EXPECT_EQ(cw.Data()[4 + 48], 0x44) << "item 1 starts at 4 + 48";
  EXPECT_EQ(cw.Data()[6179], 0x5A);
  VL2TriggerActionConfig back;
  ByteReader r(cw.Data());
  ASSERT_TRUE(back.Decode(r));
  EXPECT_EQ(back, cfg);
}

// Nothing to read gives "EOF"; a record that starts but is cut short gives "unexpected EOF". The
// IP record takes 108 bytes, so 107 is one too few.
TEST(ConfigRecords, ShortInputFailsWithEofTexts) {
  VL2IPConfig ip;
  util::conv::Bytes empty;
  ByteReader r0(empty);
  EXPECT_EQ(ip.Decode(r0).error().Text(), "EOF");
  util::conv::Bytes short107(107, 1);
  ByteReader r1(short107);
  EXPECT_EQ(ip.Decode(r1).error().Text(), "unexpected EOF");
  VL2SystemConfig sys;
  util::conv::Bytes b800(800);
  ByteReader r2(b800);
  EXPECT_EQ(util::record::DecodeFrom(r2, sys).error().Text(), "unexpected EOF");
}

TEST(ConfigRecords, IPFieldsSitAtTheirOffsets) {
  VL2IPConfig ip;
  ip.ConnectionMode = 1;
  ip.ServerAddr[0] = '1';
  ip.ServerAddr[15] = '9';
  ip.Port = 0x0102;
  ip.ServerPort = 0xC80C;
  ip.SSLServerPort = 0xC80D;
  ByteWriter w;
  ip.Encode(w);
  const auto& b = w.Data();
  ASSERT_EQ(b.size(), 108u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[52], '1');
  EXPECT_EQ(b[67], '9');
  EXPECT_EQ(b[68], 0x02);
  EXPECT_EQ(b[70], 0x0C);
  EXPECT_EQ(b[71], 0xC8);
  EXPECT_EQ(b[76], 0x0D);
  EXPECT_EQ(b[77], 0xC8);
}

TEST(ConfigRecords, RS485ChannelsReadTheirSlaves) {
  VL2RS485Config legacy;
  legacy.Image[1] = 2;
  // Channel 1 from 36 + 264: NumOfDevice at 6, slave 1 at 8 + 8.
  const std::size_t ch1 = 36 + 264;
  // Legacy slaves take 8 bytes each, with the ID at 0 and Type at 4, so slave 1 starts at 8 + 8 =
  // 16 and has its Type at 20.
  legacy.Image[ch1 + 6] = 2;
  legacy.Image[ch1 + 16] = 0x78;
  legacy.Image[ch1 + 17] = 0x56;
  legacy.Image[ch1 + 20] = 0x21;
  EXPECT_EQ(legacy.NumOfChannels(), 2);
  auto c = legacy.Channel(1);
  EXPECT_EQ(c.NumOfDevice, 2);
  EXPECT_EQ(c.SlaveDevices[1].DeviceID, 0x5678u);
  EXPECT_EQ(c.SlaveDevices[1].Type, 0x21);

  VL2RS485ConfigEx ex;
  ex.SetNumOfChannels(0x0103);
  EXPECT_EQ(ex.Image[8], 3);
  EXPECT_EQ(ex.Image[9], 1);
  VL2RS485Channel ch;
  ch.NumOfDevice = 1;
  // Slave 2 lies beyond NumOfDevice and must still be stored: SetChannel does not stop at the
  // count.
  ch.SlaveDevices[2] = {0xA1B2C3D4, 0x0102};
  ex.SetChannel(7, ch);
  // 44 + 7 * 392 = 2788. Slaves take 12 bytes here, so slave 2 starts at 2788 + 8 + 24 = 2820.
  const std::size_t base = 44 + 7 * 392;
  EXPECT_EQ(ex.Image[base + 6], 1);
  EXPECT_EQ(ex.Image[base + 8 + 2 * 12], 0xD4);
  EXPECT_EQ(ex.Image[base + 8 + 2 * 12 + 4], 0x02);
  auto back = ex.Channel(7);
  EXPECT_EQ(back.SlaveDevices[2].DeviceID, 0xA1B2C3D4u);
  EXPECT_EQ(back.SlaveDevices[2].Type, 0x0102);
}

TEST(ConfigRecords, WLANLogTextLeavesTheKeyOut) {
  VL2WLANConfig w;
  // The log prints bytes in decimal, so a key byte of 0xAB that got into it would show as 171. The
  // check of Head proves that the text is not simply empty.
  for (std::size_t i = 0; i < 64; ++i) w.Image[36 + i] = 0xAB;  // 171
  w.Image[0] = 7;
  auto text = w.LogText();
  EXPECT_EQ(text.find("171"), std::string::npos) << text;
  EXPECT_NE(text.find("{Head:[7 0"), std::string::npos) << text;
}

}  // namespace
}  // namespace relvane::proto::command::config::data
