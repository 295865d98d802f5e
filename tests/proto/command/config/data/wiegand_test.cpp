/*
 * Pins the byte layout of the Wiegand records: a single format, the multi-format settings, the
 * format slots and the device wiring for tamper, LEDs and buzzer. Builders set a few fields, and
 * the golden table compares the encoded records with hex strings. The bit masks need the most
 * care, because positions are counted from the end of a 32-byte field.
 */
#include <gtest/gtest.h>

#include <vector>

#include "proto/command/config/data/wiegand.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::config::data {
namespace {

// A 26-bit format: identifier entries 0 and 25, an odd parity bit at 0 over
// no bits and an even one at 25 over frame bit 0 (mask position 230).
VL2WiegandFormat Format26() {
  VL2WiegandFormat f;
  f.Length = 26;
  // The mask is right-aligned and read from the high bit: entry k of an n-bit format sits at
  // position 256 - n + k. Entry 0 of 26 is position 230, which is byte 28, bit 6 from the top, or
  // 0x02. Entry 25 is position 255, the lowest bit of byte 31.
  f.IDFields[0][28] = 0x02;
  f.IDFields[0][31] = 0x01;
  f.ParityFields[1][28] = 0x02;
  f.ParityType = {1, 2, 0, 0};
  f.ParityPos = {0, 25, 0, 0};
  return f;
}

VL2WiegandConfig Multi() {
  VL2WiegandConfig c;
  c.Mode = 2;
  c.UseWiegandBypass = 1;
  c.UseFailCode = 1;
  c.FailCode = 0x2C;
  c.OutPulseWidth = 40;
  // 10000 is 0x2710 and goes out as 10 27. The embedded format stays empty and appears as 268
  // zeros.
  c.OutPulseInterval = 10000;
  c.WiegandInputMask = 0x0004;
  c.WiegandCardMask = 0x0006;
  c.WiegandCSNIndex = 3;
  c.UseWiegandUserID = 2;
  return c;
}

VL2WiegandInConfig Slot() {
  VL2WiegandInConfig s;
  s.FormatID = 10;
  s.Format.Length = 8;
  s.Format.IDFields[0][31] = 0x80;  // entry 0 of an 8-bit format
  return s;
}

VL2WiegandMultiConfig Slots() {
  VL2WiegandMultiConfig m;
  // Fills the last of the 15 slots. A slot takes 304 bytes, so this one starts at 14 * 304 = 4256.
  m.Formats[14].FormatID = 0x0B;
  return m;
}

VL2WiegandDeviceConfig Device() {
  VL2WiegandDeviceConfig d;
  d.Tamper = {7, 3, 1, 0};
  // The two LEDs get different pins and counts, so the expected string reveals which index comes
  // first on the wire.
  d.Led[VL2WiegandDeviceConfig::kGreenLED] = {8, 2, {}};
  d.Led[VL2WiegandDeviceConfig::kRedLED] = {0x0A, 1, {}};
  d.Buzzer = {9, 5, {}};
  return d;
}

const std::vector<test::Golden<WiegandRecords>> kGolden{
    {"26-bit format", Format26(),
     "1a000000 | 00*28 02 00 00 01 | 00*96 | 00*32 | 00*28 02 00*3 | 00*64 | 01 02 00 00 | 00 19 00 00"},
    {"multi-format settings", Multi(), "02 01 01 2c | 2800 | 1027 | 00000000 | 00*268 | 0400 | 0600 | 03 | 02 | 00*26"},
    {"slot", Slot(), "0a000000 | 08000000 00*31 80 | 00*96 | 00*128 | 00*4 | 00*4 | 00*32"},
    {"slot 14 of 15", Slots(), "00*4256 | 0b000000 00*300 | 00*32"},
    {"tamper input", VL2WiegandTamperInput{7, 3, 1, 0}, "07000000 0300 01 00"},
    {"LED output", VL2WiegandLedOutput{8, 2, {}}, "08000000 0200 00*10"},
    {"buzzer output", VL2WiegandBuzzerOutput{9, 5, {}}, "09000000 0500 00*34"},
    {"device settings: green LED first", Device(),
     "07000000 0300 01 00 | 08000000 0200 00*10 | 0a000000 0100 00*10 | 09000000 0500 00*34 | 00*128"},
};

TEST(WiegandRecords, Golden) { test::CheckGolden(kGolden); }

}  // namespace
}  // namespace relvane::proto::command::config::data
