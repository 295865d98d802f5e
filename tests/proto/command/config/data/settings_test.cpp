/*
 * Pins the byte layout of the operator, authentication, display, system and daylight-saving
 * records. Builders fill selected fields, and the golden table compares them with hex strings that
 * also spell out empty slots and reserved bytes. A last test runs the other way, decoding a
 * patterned image and encoding it again, to show that bytes without a named meaning survive.
 */
#include "proto/command/config/data/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/record_golden.h"

namespace relvane::proto::command::config::data {
namespace {

using util::record::FixedText;

VL2AuthConfig Plain() {
  VL2AuthConfig c;
  // Entries are four bytes wide, so index 3 follows 12 zero bytes. The plain record has 11
  // entries, and 28 more zeros complete its 44 bytes.
  c.AuthSchedules[3] = 7;
  c.UseGlobalAPB = 1;
  c.GlobalAPBFailAction = 2;
  c.UseGroupMatching = 1;
  c.UsePrivateAuth = 1;
  c.FaceDetectionLevel = 2;
  c.UseServerMatching = 1;
  c.MatchTimeout = 44;
  c.AuthTimeout = 10;
  // The table has room for ten operators of 36 bytes, so one used slot leaves the run of 324 zeros
  // at the end of the expected string.
  c.NumOperators = 1;
  c.Operators[0] = VL2Operator{FixedText<32>::Of("op1"), 2};
  return c;
}

VL2AuthConfigEx Extended() {
  VL2AuthConfigEx c;
  // Index 11 is the first entry past the 11 plain modes, which are the 44 leading zeros here.
  // Index 100 comes 88 empty entries later, hence the run of 352.
  c.ExtAuthSchedules[11] = 5;
  c.ExtAuthSchedules[100] = 9;
  c.MatchTimeout = 5;
  c.AuthTimeout = 3;
  return c;
}

VL2DisplayConfig Display() {
  VL2DisplayConfig c;
  c.Language = 1;
  c.Background = 2;
  c.Volume = 100;
  c.Theme = 3;
  c.DateFormat = 1;
  c.MenuTimeout = 20;
  c.MsgTimeout = 2000;
  // 4464 is 0x1170, so the two bytes on the wire are 70 11.
  c.BacklightTimeout = 4464;
  c.DisplayDateTime = 1;
  c.UseVoice = 1;
  c.TimeFormat = 1;
  c.UseUserPhrase = 1;
  c.UseScreenSaver = 1;
  return c;
}

VL2SystemConfig System() {
  VL2SystemConfig c;
  // A negative offset is stored in two's complement: -3600 is 0xFFFFF1F0 and goes out as f0 f1 ff
  // ff.
  c.TimeZone = -3600;
  c.SyncTime = 1;
  c.DeviceLocked = 1;
  c.KeyEncrypted = 1;
  c.UseAlphanumericID = 1;
  c.CameraFrequency = 7;
  c.SecureTamper = 1;
  c.UseCardOperationMask = 0xFFFFFFFF;
  return c;
}

// Months count from zero, so 2 is March and 9 is October. The ordinal -1 means the last such
// weekday and is stored as ff; weekday 0 is Sunday. The year 2024 (0x07E8) becomes e8 07.
constexpr VL2WeekTime kMarchLastSunday{2024, 2, -1, 0, 2, 0, 0};
constexpr VL2WeekTime kOctoberLastSunday{2024, 9, -1, 0, 3, 0, 0};

VL2DSTConfig OneSchedule() {
  VL2DSTConfig c;
  c.NumSchedules = 1;
  // The second schedule stays empty and still takes its 24 bytes, since the record has a fixed
  // size whatever the count says.
  c.Schedules[0] = VL2DSTSchedule{kMarchLastSunday, kOctoberLastSunday, 3600};
  return c;
}

const std::vector<test::Golden<SettingsRecords>> kGolden{
    {"operator", VL2Operator{FixedText<32>::Of("Admin"), 1}, "41646d696e 00*27 | 01 | 000000"},
    {"operator id of the full width", VL2Operator{FixedText<32>::Of(std::string(32, 'a')), 3},
     "61*32 | 03 | 000000"},
    {"auth, plain: mode 3 on schedule 7, one operator", Plain(),
     "00000000 00000000 00000000 07000000 00*28 | 01 02 01 | 00 | 00*28 | 01 02 01 00 | 2c 0a | 01 | 00 |"
     " 6f7031 00*29 02 000000 | 00*324"},
    {"auth, extended: modes 11 and 100", Extended(),
     "00*44 05000000 00*352 09000000 00*108 | 00 00 00 | 00 | 00*4 | 00 00 00 00 05 03 | 00 | 00 | 00*360 |"
     " 00*256"},
    {"display", Display(),
     "01000000 | 02 | 64 | 03 | 01 | 1400 | d007 | 7011 | 01 | 01 | 01 | 00 | 01 | 00 | 00*8 | 00*16 | 01 | 00*31"},
    {"system: negative time zone, unnamed frequency, every mask bit", System(),
     "00*768 | f0f1ffff | 01 00 01 00 00 01 00 01 | 07000000 | 01 00 | 0000 | ffffffff | 00*16"},
    {"week time: last Sunday of March", kMarchLastSunday, "e807 02 ff 00 02 00 00"},
    {"dst schedule", VL2DSTSchedule{kMarchLastSunday, kOctoberLastSunday, 3600},
     "e807 02 ff 00 02 00 00 | e807 09 ff 00 03 00 00 | 100e0000 | 00000000"},
    {"dst: one schedule", OneSchedule(),
     "01 | 00*31 | e807 02 ff 00 02 00 00 e807 09 ff 00 03 00 00 100e0000 00000000 | 00*24"},
};

TEST(SettingsRecords, Golden) { test::CheckGolden(kGolden); }

// The services write records built from zero, but a record read from a
// device keeps its reserved bytes: a time-zone change hands them back as read.
TEST(SettingsRecords, ReservedBytesSurviveAReadAndWrite) {
  util::conv::Bytes image(VL2SystemConfig::kSize);
  // The values step by 7 and wrap at 256, so neighbouring bytes differ and a field that is
  // dropped, shifted or cleared breaks the comparison.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto rec = util::record::Decode<VL2SystemConfig>(image);
  ASSERT_TRUE(rec);
  EXPECT_EQ(util::record::Encode(*rec), image);
}

}  // namespace
}  // namespace relvane::proto::command::config::data
