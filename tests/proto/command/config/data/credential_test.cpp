/*
 * Compares the card, QR, fingerprint and face settings records with their expected bytes, and
 * checks that card keys stay out of printed text. A table pairs named records with hex strings,
 * where `00*6` stands for six zero bytes and `|` just sets groups apart, and one shared checker
 * takes the whole table. The sample card record feeds both the table and the printing test, so a
 * new value in it needs a matching edit in the expected string.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto/command/config/data/credential.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::config::data {
namespace {

VL2CardConfig SampleCardConfig() {
  VL2CardConfig c;
  c.ByteOrder = 1;
  c.UseWiegandFormat = 1;
  c.DataType = 3;
  c.UseSecondaryKey = 0;
  // The two keys that are set hold different bytes, so swapping them would change the result. The
  // start block 0x0102 goes out low byte first, as 02 01.
  c.Mifare = {{1, 2, 3, 4, 5, 6}, {}, {7, 8, 9, 10, 11, 12}, {}, 0x0102, {}};
  c.IClass.StartBlockIndex = 5;
  c.DESFire.AppID = {0xA, 0xB, 0xC};
  c.DESFire.FileID = 2;
  c.DESFire.EncryptionType = 1;
  c.DESFire.OperationMode = 1;
  // Four different bytes make the byte order visible: the expected string has 04 03 02 01.
  c.FormatID = 0x01020304;
  c.Cipher = 1;
  c.SmartCardByteOrder = 1;
  return c;
}

const std::vector<test::Golden<CredentialConfigRecords>> kGolden{
    {"MIFARE keys and start block", VL2MifareCard{{1, 2, 3, 4, 5, 6}, {}, {7, 8, 9, 10, 11, 12}, {}, 0x0102, {}},
     "010203040506 0000 0708090a0b0c 0000 0201 00*6"},
    {"iCLASS", VL2IClassCard{{1, 2, 3, 4, 5, 6, 7, 8}, {9}, 3, {}}, "0102030405060708 09 00*7 0300 00*6"},
    {"DESFire", VL2DESFireCard{{0xFF}, {0xEE}, {1, 2, 3}, 4, 1, 1, {}},
     "ff 00*15 | ee 00*15 | 010203 04 01 01 0000"},
    {"card configuration", SampleCardConfig(),
     "01 01 03 00 | 010203040506 0000 0708090a0b0c 0000 0201 00*6 | 00*16 0500 00*6 | 00*32 0a0b0c 02 01 01 0000 | "
     "04030201 01 01 00*22"},
    {"SEOS card", VL2SeosCard{{1, 2, 3}, 3, {}, {1, 2, 3, 4, 5, 6, 7, 8}, {0x100, 2}, {0xAA}, {0xBB}, {}},
     "010203 00*10 03 0000 | 0102030405060708 | 0001 0200 00*12 | aa 00*15 | bb 00*15 | 00*24"},
    {"SEOS configuration", VL2CardConfigEx{VL2SeosCard{{9}, 1, {}, {}, {}, {}, {}, {}}, {}}, "09 00*12 01 00*106"},
    {"1x card configuration",
     VL1CardConfig{0x1F1F1F1F, 1, 0, 1, 0, {}, {1, 2, 3, 4, 5, 6}, {}, {6, 5, 4, 3, 2, 1}, {}, 7, 2, 384, {10, 20}, {}},
     "1f1f1f1f 01000000 00000000 01000000 00000000 00000000 | 010203040506 0000 060504030201 0000 | 07000000 "
     "02000000 80010000 | 0a000000 14000000 00000000 00000000 | 00*60"},
    {"QR configuration", VL2BarcodeConfig{1, 44, 0, 1, {}}, "01 2c 00 01 00*12"},
    {"fingerprint configuration", VL2FingerprintConfig{2, 3, 7, 1, 2, 0, 10, 0, 1, 0, 3, 1, {}},
     "02 03 07 01 02 00 0a00 00 01 00 03 01 00*31"},
    {"face configuration", VL2FaceConfig{1, 2, 4, 3, 60, 1, 1, 2, 1, 2, 15, 100, 200, 300, 400, 30, 100, 1, 0, {}},
     "01 02 04 03 3c00 01 01 02 01 02 0f 6400 c800 2c01 9001 1e 64 01 00 00*14"},
};
TEST(CredentialConfigRecords, Golden) { test::CheckGolden(kGolden); }

// Card keys travel but never reach a printed form (logs, errors).
TEST(CredentialConfigRecords, KeysNeverPrint) {
  auto c = SampleCardConfig();
  c.DESFire.PrimaryKey.fill(0x99);
  VL2CardConfigEx seos;
  seos.SEOS.PrimaryKeyAuth.fill(0x99);
  VL1CardConfig one;
  one.PrimaryKey.fill(0x99);
  // The `{:+}` form prints field names, so both the names and the values of the keys can be
  // searched for.
  for (const auto& text : {fmt::format("{:+}", c), fmt::format("{:+}", seos), fmt::format("{:+}", one)}) {
    EXPECT_EQ(text.find("PrimaryKey"), std::string::npos) << text;
    // The leading space matters: without it the search would also hit `UseSecondaryKey`, a plain
    // setting that may be printed.
    EXPECT_EQ(text.find(" SecondaryKey"), std::string::npos) << text;
    // Byte arrays print in decimal, so a leaked 0x99 would appear as 153. No other value set here
    // may contain those digits.
    EXPECT_EQ(text.find("153"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace relvane::proto::command::config::data
