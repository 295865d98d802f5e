/*
 * Pins the bytes of the older and the extended VoIP records, with their phone book entries and
 * outbound proxy, and checks that account secrets stay out of printed text. Two builders fill the
 * records with short, distinct texts, and the golden table and the printing test both start from
 * them. The printing test overwrites the secrets with a recognisable value first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/command/config/data/voip.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::config::data {
namespace {

using util::record::FixedText;

// An entry takes 208 bytes: 32 for the number, 144 for the description and 32 reserved. Shorter
// texts are padded with zeros.
VL2UserPhoneItem Phone(const char* number, const char* description) {
  return VL2UserPhoneItem{FixedText<32>::Of(number), FixedText<144>::Of(description), {}};
}

VL2VoipConfig Legacy() {
  VL2VoipConfig c;
  c.ServerURL.SetText("sip.example");
  // 5060 is 0x13C4, so the port goes out as c4 13.
  c.ServerPort = 5060;
  c.UserID.SetText("1001");
  c.UserPW.SetText("pw");
  c.ExitButton = 1;
  c.DTMFMode = 2;
  c.Use = 1;
  // The older phone book has 32 slots, so one used entry leaves 31 * 208 = 6448 zero bytes.
  c.NumPhoneBook = 1;
  c.Phonebook[0] = Phone("1234", "door");
  return c;
}

VL2VoipConfigExt Extended() {
  VL2VoipConfigExt c;
  c.Enabled = 1;
  c.UseOutboundProxy = 1;
  c.RegistrationDuration = 3600;
  c.ServerURL.SetText("sip");
  c.ServerPort = 5060;
  c.SpeakerVolume = 7;
  c.MicVolume = 8;
  c.UserID.SetText("u");
  c.UserPW.SetText("p");
  c.AuthorizationCode.SetText("ac");
  // The port differs from the server's, so mixing up the two would show: 5070 becomes ce 13. The
  // proxy takes 260 bytes, including two reserved ones after the port.
  c.OutboundProxy = {FixedText<256>::Of("px"), 5070, {}};
  c.ExitButton = 1;
  c.ShowExtensionNumber = 1;
  return c;
}

// The extended record leaves its phone book empty, and the 128 slots of 208 bytes still travel as
// 26624 zeros.
const std::vector<test::Golden<VoipRecords>> kGolden{
    {"phone", Phone("1234", "front door"), "31323334 00*28 | 66726f6e7420646f6f72 00*134 | 00*32"},
    {"proxy", Proxy{FixedText<256>::Of("proxy.local"), 5060, {}}, "70726f78792e6c6f63616c 00*245 | c413 | 0000"},
    {"legacy", Legacy(),
     "7369702e6578616d706c65 00*245 | c413 | 31303031 00*28 | 7077 00*30 | 01 | 02 | 01 | 00 | 0000 | 01000000 |"
     " 31323334 00*28 646f6f72 00*140 00*32 | 00*6448 | 00*32"},
    {"extended", Extended(),
     "01 01 100e | 736970 00*253 | c413 | 07 08 | 75 00*31 | 70 00*31 | 6163 00*30 | 7078 00*254 ce13 0000 |"
     " 01 00 00 01 | 00*26624 | 00*32"},
};

TEST(VoipRecords, Golden) { test::CheckGolden(kGolden); }

// The account password and the authorization code travel but never reach
// a printed form (log lines).
TEST(VoipRecords, PrintedFormsLeaveTheSecretsOut) {
  auto legacy = Legacy();
  legacy.UserPW.SetText("S3cr3t!");
  auto ext = Extended();
  ext.UserPW.SetText("S3cr3t!");
  ext.AuthorizationCode.SetText("S3cr3t!");
  // Both printed forms are checked, since a secret could slip into either one.
  for (const auto& text : {fmt::format("{}", legacy), fmt::format("{:+}", legacy), fmt::format("{}", ext),
                           fmt::format("{:+}", ext)}) {
    // Text fields print as decimal byte values, so the search looks for the codes of the first
    // four characters.
    EXPECT_EQ(text.find("83 51 99 114"), std::string::npos) << "\"S3cr\" printed";
    EXPECT_EQ(text.find("UserPW"), std::string::npos);
    EXPECT_EQ(text.find("AuthorizationCode"), std::string::npos);
  }
  // A counter-check: names do appear in this form, so the missing secret names above mean that
  // those fields were left out.
  EXPECT_NE(fmt::format("{:+}", ext).find("UserID:"), std::string::npos);
}

}  // namespace
}  // namespace relvane::proto::command::config::data
