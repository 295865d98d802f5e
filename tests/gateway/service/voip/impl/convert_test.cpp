/*
 * Checks the conversion of intercom call settings between one API message and two device records,
 * a legacy form and an extended form. Full() builds a message with a chosen number of phones and
 * values at the edge of their fields. The tests convert it to one form and read it back, then
 * alter counts and flags in the record to see how device data is read. Validation limits the
 * phones in a request to 32, while text and numbers that do not fit are refused by the conversion.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "gateway/service/voip/impl/convert.h"
#include "tests/support/record_golden.h"
#include "util/record/record.h"

namespace relvane::gateway::service::voip::impl {
namespace {

using qnex::voip::VOIPConfig;

// The server URL carries blanks that must be trimmed, the password fills its 32 bytes, and each
// description of 150 characters exceeds the 144 that are kept. A phone's number repeats the last
// digit of its index, so phone 0 is all '0' and entries can be told apart.
VOIPConfig Full(int phones) {
  VOIPConfig c;
  c.set_serverurl("  sip.example  ");
  c.set_serverport(65535);
  c.set_userid("1001");
  c.set_userpw(std::string(32, 'p'));
  c.set_enabled(true);
  c.set_exitbutton(255);
  c.set_dtmfmode(2);
  c.set_registrationduration(3600);
  c.set_speakervolume(7);
  c.set_micvolume(8);
  c.set_authorizationcode("ac");
  c.set_showextensionnumber(true);
  c.set_useoutboundproxy(true);
  c.set_proxyurl("px");
  c.set_proxyport(5070);
  for (int i = 0; i < phones; ++i) {
    auto* p = c.add_phones();
    p->set_phonenumber(std::string(32, static_cast<char>('0' + i % 10)));
    p->set_description(std::string(150, 'd'));
  }
  return c;
}

TEST(VoipConversion, LegacyRecordCarriesOnlyItsFields) {
  auto rec = *convertToVL2VoipConfig(Full(3));
  EXPECT_EQ(rec.ServerURL.Text(), "sip.example");
  EXPECT_EQ(rec.ServerPort, 65535);
  EXPECT_EQ(rec.ExitButton, 255);
  EXPECT_EQ(rec.Use, 1);
  EXPECT_EQ(rec.NumPhoneBook, 3u);
  EXPECT_EQ(rec.Phonebook[0].PhoneNumber.Text(), std::string(32, '0'));
  EXPECT_EQ(rec.Phonebook[2].Description.Text(), std::string(144, 'd')) << "a description is cut";
  EXPECT_EQ(rec.Phonebook[3], VL2UserPhoneItem{}) << "slots after the last phone are zero";

  // What the legacy record has no room for, such as the proxy and the volumes, is lost on the way
  // and reads back as empty, false or 0, although Full() set it.
  auto back = convertFromVL2VoipConfig(rec);
  EXPECT_EQ(back.userpw(), std::string(32, 'p')) << "a full field reads back whole";
  EXPECT_EQ(back.phones_size(), 3);
  EXPECT_EQ(back.authorizationcode(), "");
  EXPECT_FALSE(back.useoutboundproxy());
  EXPECT_EQ(back.speakervolume(), 0u);
  EXPECT_EQ(back.proxyport(), 0u);

  // A flag reads as on for the value 1 alone, so 2 means disabled.
  rec.Use = 2;
  rec.NumPhoneBook = 1000;
  back = convertFromVL2VoipConfig(rec);
  EXPECT_FALSE(back.enabled());
  EXPECT_EQ(back.phones_size(), 32) << "the count is trusted up to the record's room";
}

TEST(VoipConversion, ExtendedRecordBothWays) {
  auto rec = *convertToVL2VoipConfigExt(Full(2));
  EXPECT_EQ(rec.Enabled, 1);
  EXPECT_EQ(rec.UseOutboundProxy, 1);
  EXPECT_EQ(rec.ShowExtensionNumber, 1);
  EXPECT_EQ(rec.RegistrationDuration, 3600);
  EXPECT_EQ(rec.OutboundProxy.URL.Text(), "px");
  EXPECT_EQ(rec.OutboundProxy.Port, 5070);
  EXPECT_EQ(rec.NumPhoneBook, 2);
  auto back = convertFromVL2VoipConfigExt(rec);
  EXPECT_EQ(back.authorizationcode(), "ac");
  EXPECT_EQ(back.micvolume(), 8u);
  EXPECT_EQ(back.proxyurl(), "px");
  EXPECT_EQ(back.phones_size(), 2);

  // The limit of 32 applies to requests, not to reading: the extended record has 128 slots, so 40
  // phones are returned as they are and a count of 200 is held to 128.
  rec.NumPhoneBook = 40;
  EXPECT_EQ(convertFromVL2VoipConfigExt(rec).phones_size(), 40) << "more than a request may send";
  rec.NumPhoneBook = 200;
  EXPECT_EQ(convertFromVL2VoipConfigExt(rec).phones_size(), 128);
  rec.Enabled = 2;
  EXPECT_FALSE(convertFromVL2VoipConfigExt(rec).enabled());
}

TEST(VoipValidation, PhonesAndFieldsThatDoNotFit) {
  // 32 phones are the most that pass, and both the validation and the conversion must accept them.
  auto ok = Full(32);
  EXPECT_TRUE(validateVoipConfig(&ok));
  EXPECT_TRUE(convertToVL2VoipRecords(ok));
  auto many = Full(33);
  EXPECT_EQ(validateVoipConfig(&many).error().Text(), "Too many phones: 33 > 32");
  EXPECT_EQ(validateVoipConfig(nullptr).error().Text(), "Config should not be null");
  auto url = Full(0);
  // The URL has 258 bytes with its blanks and exactly 256 without them, so the length must be
  // measured after trimming.
  url.set_serverurl(" " + std::string(256, 'u') + " ");
  EXPECT_TRUE(convertToVL2VoipRecords(url)) << "stored trimmed";

  struct Case {
    void (*set)(VOIPConfig&);
    std::string error;
  };
  // Errors for overlong text quote its first 32 bytes and its full length, except for userPW and
  // authorizationCode, where the lengths alone are given and the value stays out of the message.
  // The proxy cases concern fields the legacy record does not carry, so the combined conversion
  // has to report failures of the extended form too.
  for (const auto& [set, error] : std::initializer_list<Case>{
           {[](auto& c) { c.set_serverurl(std::string(257, 'u')); },
            "Server URL is too long " + std::string(32, 'u') + "... (257 bytes): 257 > 256"},
           {[](auto& c) { c.set_proxyurl(std::string(300, 'x')); },
            "Proxy URL is too long " + std::string(32, 'x') + "... (300 bytes): 300 > 256"},
           {[](auto& c) { c.set_serverport(70000); }, "Too large serverPort: 70000 > 65535"},
           {[](auto& c) { c.set_proxyport(65536); }, "Too large proxyPort: 65536 > 65535"},
           {[](auto& c) { c.set_exitbutton(256); }, "Too large exitButton: 256 > 255"},
           {[](auto& c) { c.set_registrationduration(65536); }, "Too large registrationDuration: 65536 > 65535"},
           {[](auto& c) { c.set_userid(std::string(40, 'i')); }, "userID is too long " + std::string(32, 'i') + "... (40 bytes): 40 > 32"},
           {[](auto& c) { c.set_userpw(std::string(40, 'p')); }, "userPW is too long: 40 > 32"},
           {[](auto& c) { c.set_authorizationcode(std::string(33, 'a')); }, "authorizationCode is too long: 33 > 32"},
           {[](auto& c) { c.mutable_phones(1)->set_phonenumber(std::string(33, '5')); },
            "phoneNumber is too long " + std::string(32, '5') + "... (33 bytes): 33 > 32"},
       }) {
    // Two phones are needed because the last case changes the phone at index 1.
    auto c = Full(2);
    set(c);
    auto recs = convertToVL2VoipRecords(c);
    ASSERT_FALSE(recs.has_value()) << error;
    EXPECT_EQ(recs.error().Text(), error);
  }
}

}  // namespace
}  // namespace relvane::gateway::service::voip::impl
