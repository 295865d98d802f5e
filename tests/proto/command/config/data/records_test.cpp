/*
 * Checks the byte layout of the factory, network, RS-485, WLAN, input and RTSP records, and how
 * they behave around that layout. Small builders set a few telling bytes in otherwise zero
 * records, and the golden table compares the results with hex strings. The remaining tests reuse
 * those builders for short input, counts beyond an array's capacity, text fields with bytes after
 * the terminator, and printed forms that must leave secrets out. Changing a builder therefore
 * affects both its table row and the tests that read it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "proto/command/config/data/records.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::config::data {
namespace {

using util::conv::Bytes;
using util::record::FixedText;

// A record kept as its image, with a few bytes set.
template <typename R>
R Image(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
  // The bytes not listed must come out as zero, so this relies on a new record starting with a
  // cleared image. Positions are offsets into the image and have to lie inside it.
  R r;
  for (auto [at, b] : bytes) r.Image[at] = b;
  return r;
}

// The version fields are plain bytes in order, so {1, 10, 255, 0} becomes 01 0a ff 00, while the
// device id is a number and is sent low byte first.
VL2FactoryConfig Factory() {
  VL2FactoryConfig f;
  f.DeviceID = 0x01020304;
  f.MACAddr = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  f.ModelName = FixedText<32>::Of("ABC");
  f.BoardVer = {4, 0, 7, 9};
  f.KernelVer = {3, 10, 0, 0};
  f.VLCoreVer = {2, 5, 1, 0};
  f.FirmwareVer = {1, 10, 255, 0};
  f.KernelRev = FixedText<32>::Of("k-rev");
  // Sets the last byte of the field while the first stays zero. The field then reads as empty text
  // but still has a byte to preserve, which the text test depends on.
  f.FirmwareRev[31] = 'z';
  f.Reserved2[0] = 0xEE;
  return f;
}

// The fields the connection-mode switch writes, at their offsets.
VL2IPConfig IP() {
  VL2IPConfig ip;
  ip.ConnectionMode = 1;
  // The first and last of the 16 address bytes are marked, which pins both ends of the field. The
  // last byte of the reserved tail is marked below for the same reason.
  ip.ServerAddr[0] = '1';
  ip.ServerAddr[15] = '9';
  ip.Port = 0x0102;
  ip.ServerPort = 0xC80C;
  ip.SSLServerPort = 0xC80D;
  ip.Reserved3[29] = 0x33;
  return ip;
}

// Channel 1 of the legacy record with two slaves, the second 0x5678 of type
// 0x21.
VL2RS485Config Legacy() {
  // Slave 0 stays zero on purpose, so the expected bytes show that slave 1 begins eight bytes
  // after it.
  VL2RS485Config r;
  r.Mode = 1;
  r.NumOfChannels = 2;
  r.IntelligentInfo.SupportConfig = 1;
  r.IntelligentInfo.OSDPID = 7;
  r.Channels[1].NumOfDevice = 2;
  r.Channels[1].SlaveDevices[1] = {0x5678, 0x21, 1, 0};
  return r;
}

// Channel 7 of the extended record, slave 2.
VL2RS485ConfigEx Extended() {
  VL2RS485ConfigEx r;
  r.Mode[7] = 3;
  // The low byte of 0x0103 is 3, a believable count. Reading the field as one byte would give 3
  // channels instead of 259, and the capacity test would notice.
  r.NumOfChannels = 0x0103;
  // The count says 1 although the slave is stored at index 2. Encoding writes the slots whatever
  // the count says, so the slave still appears in the expected bytes.
  r.Channels[7].NumOfDevice = 1;
  r.Channels[7].SlaveDevices[2] = {0xA1B2C3D4, 0x0102, 0, 1, 7, {}};
  return r;
}

VL2WLANConfig WLAN() {
  VL2WLANConfig w;
  // A value other than 0 or 1 shows that the flag is carried as a plain byte and not reduced to a
  // boolean.
  w.Enabled = 7;
  w.AuthType = 3;
  w.ESSID = FixedText<32>::Of("net");
  w.AuthKey.fill(0xAB);
  return w;
}

VL2RS485Channel Channel() {
  VL2RS485Channel c;
  c.BaudRate = 9600;
  c.ChannelIndex = 1;
  c.NumOfDevice = 1;
  c.SlaveDevices[0] = {0x10, 0x0B, 1, 1};
  return c;
}

VL2RS485ChannelEx ChannelEx() {
  VL2RS485ChannelEx c;
  c.BaudRate = 115200;
  c.ChannelIndex = 0xFF;
  // Fills the last slot: 31 empty slaves of 12 bytes give the 372 zeros that come before it in the
  // expected string.
  c.SlaveDevices[31].DeviceID = 0x20;
  return c;
}

// Numbers are written low byte first, so 9600 (0x2580) becomes 80 25 00 00. Unused array slots and
// reserved fields are spelled out as zero runs, which pins the full length of a record as well as
// its offsets.
const std::vector<test::Golden<ConfigRecords>> kGolden{
    {"version", VL2Version{1, 2, 3, 4}, "01 02 03 04"},
    {"factory", Factory(),
     "04030201 | 001a2b3c4d5e | 0000 | 414243 00*29 | 04000709 | 030a0000 | 02050100 | 010aff00 |"
     " 6b2d726576 00*27 | 00*32 | 00*31 7a | ee 00*31"},
    {"IP", IP(),
     "01 00 00 00 | 00*16 | 00*16 | 00*16 | 31 00*14 39 | 0201 | 0cc8 | 0000 | 00 | 00 | 0dc8 | 00*29 33"},
    {"IP extension", VL2IPConfigExt{FixedText<16>::Of("10.0.0.53"), FixedText<256>::Of("gw.example"), {}},
     "31302e302e302e3533 00*7 | 67772e6578616d706c65 00*246 | 00*32"},
    {"slave", VL2RS485SlaveDevice{0x5678, 0x21, 1, 0}, "78560000 2100 01 00"},
    {"extended slave", VL2RS485SlaveDeviceEx{0xA1B2C3D4, 0x0102, 0, 1, 7, {9, 9, 9}}, "d4c3b2a1 0201 00 01 07 090909"},
    {"channel", Channel(), "80250000 01 00 01 00 | 10000000 0b00 01 01 | 00*248"},
    {"extended channel", ChannelEx(), "00c20100 ff 00 00 00 | 00*372 | 20000000 00*8"},
    {"intelligent PD", VL2IntelligentPDInfo{1, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 1, 9, {}},
     "01 01 0102030405060708 01 09 00000000"},
    // Channel 1 from 36 + 264: NumOfDevice at 6, slave 1 at 8 + 8.
    {"RS-485 legacy", Legacy(),
     "01 02 0000 | 01 00*10 07 00*4 | 00*16 | 00*264 | 00000000 00 00 02 00 | 00*8 | 78560000 2100 01 00 | 00*240 |"
     " 00*528"},
    // Channel 7 from 44 + 7 * 392, slave 2 of 12 bytes each.
    {"RS-485 extended", Extended(),
     "00*7 03 | 0301 | 0000 | 00*32 | 00*2744 | 000000 00 00 00 01 00 | 00*24 | d4c3b2a1 0201 00 01 07 000000 | 00*348"},
    {"WLAN", WLAN(), "07 00 03 00 | 6e6574 00*29 | ab*64 | 00*32"},
    {"input", Image<VL2InputConfig>({{195, 10}}), "00*195 0a"},
    // The password fills its field: no terminating zero.
    {"rtsp", VL2RtspConfig{FixedText<32>::Of("admin"), FixedText<32>::Of(std::string(32, 'p')),
                           FixedText<256>::Of("10.1.2.3"), 554, 1, 0, {}},
     "61646d696e 00*27 | 70*32 | 31302e312e322e33 00*248 | 2a02 | 01 | 00 | 00*32"},
};

TEST(ConfigRecords, Golden) { test::CheckGolden(kGolden); }

TEST(ConfigRecords, ShortInputFailsWithEofTexts) {
  // No input at all and input that stops partway give different texts. The IP record takes 108
  // bytes, so 107 is the longest input that still fails, and the system record takes 808, so 800
  // falls eight short.
  EXPECT_EQ(util::record::Decode<VL2IPConfig>(Bytes{}).error().Text(), "EOF");
  EXPECT_EQ(util::record::Decode<VL2IPConfig>(Bytes(107, 1)).error().Text(), "unexpected EOF");
  EXPECT_EQ(util::record::Decode<VL2SystemConfig>(Bytes(800)).error().Text(), "unexpected EOF");
}

TEST(ConfigRecords, RS485CountsAreTrustedOnlyUpToTheCapacity) {
  auto legacy = Legacy();
  // The count is below the room for four channels, so it decides the length of the view. The size
  // is asserted before indexing, because channels[1] exists only if the view has two entries.
  auto channels = util::record::Used(legacy.Channels, legacy.NumOfChannels);
  ASSERT_EQ(channels.size(), 2u);
  auto slaves = util::record::Used(channels[1].SlaveDevices, channels[1].NumOfDevice);
  ASSERT_EQ(slaves.size(), 2u);
  EXPECT_EQ(slaves[1].DeviceID, 0x5678u);
  EXPECT_EQ(slaves[1].Type, 0x21);

  auto ex = Extended();
  EXPECT_EQ(util::record::Used(ex.Channels, ex.NumOfChannels).size(), 8u) << "0x103 channels, room for 8";
  // A count of 200 must shrink to the 32 slots the array has; otherwise a walk over the slaves
  // would run past the channel.
  legacy.Channels[0].NumOfDevice = 200;
  EXPECT_EQ(util::record::Used(legacy.Channels[0].SlaveDevices, legacy.Channels[0].NumOfDevice).size(), 32u);
}

TEST(ConfigRecords, TextFieldsKeepTheirBytesAndReadAsText) {
  auto f = Factory();
  EXPECT_EQ(f.ModelName.Text(), "ABC");
  EXPECT_EQ(f.KernelRev.Text(), "k-rev");
  EXPECT_EQ(f.FirmwareRev.Text(), "") << "the text ends at the first zero byte";
  // The field starts at offset 124, so its last byte is at 155. Encoding must copy the raw field
  // and not the text, which is empty here.
  EXPECT_EQ(util::record::Encode(f)[124 + 31], 'z') << "the bytes after it stay";
}

TEST(ConfigRecords, WLANPrintedFormsLeaveTheKeyOut) {
  auto w = WLAN();
  for (const auto& text : {fmt::format("{}", w), fmt::format("{:+}", w)}) {
    // The key is filled with 0xAB, which prints as 171 in decimal.
    EXPECT_EQ(text.find("171"), std::string::npos) << text;
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The numbers 110 101 116 are the letters of "net": fields holding text print as bytes too.
  EXPECT_EQ(fmt::format("{:+}", w).rfind("{Enabled:7 OperationMode:0 AuthType:3 EncryptionType:0 ESSID:[110 101 116", 0),
            0u)
      << fmt::format("{:+}", w);
}

TEST(ConfigRecords, RtspPrintedFormsLeaveThePasswordOut) {
  VL2RtspConfig r;
  r.ID.SetText("admin");
  r.Password.SetText("S3cr3t!");
  // Printed bytes are decimal, so looking for the password as text would prove nothing. The search
  // uses its first four byte values instead.
  for (const auto& text : {fmt::format("{}", r), fmt::format("{:+}", r)}) {
    EXPECT_EQ(text.find("83 51 99 114"), std::string::npos) << text;  // "S3cr"
    EXPECT_EQ(text.find("Password"), std::string::npos) << text;
  }
}

TEST(ConfigRecords, ImagesPrintAsTheirBytes) {
  // The wanted text begins with bytes 0 to 2, and the loop adds the other 193 of the 196.
  std::string want = "{Image:[0 0 4";
  for (int i = 3; i < 196; ++i) want += " 0";
  EXPECT_EQ(fmt::format("{:+}", Image<VL2InputConfig>({{2, 4}})), want + "]}");
}

}  // namespace
}  // namespace relvane::proto::command::config::data
