/*
 * Pins the RTSP settings conversion down to the bytes: a config message becomes a device record,
 * the encoded record is compared with a hex layout, and the record is read back into a message. A
 * second test feeds in values one step or more past a field's size and compares the exact refusal
 * text.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "gateway/service/rtsp/impl/convert.h"
#include "tests/support/record_golden.h"
#include "util/record/record.h"

namespace relvane::gateway::service::rtsp::impl {
namespace {

TEST(RtspConversion, RecordBothWays) {
  qnex::rtsp::RTSPConfig c;
  c.set_serverurl("rtsp.local");
  c.set_serverport(554);
  c.set_userid("  admin  ");
  c.set_userpw(std::string(32, 'p'));
  c.set_enabled(true);
  auto rec = *convertToVL2RtspConfig(c);
  // The layout is 32 + 32 + 256 + 2 + 1 + 1 + 32 = 356 bytes. The port is little-endian: 554 is
  // 0x022A, hence 2a02. The user ID has lost its spaces, leaving 5 bytes and 27 zeros.
  EXPECT_EQ(test::HexOf(util::record::Encode(rec)),
            test::HexOf(test::Hex("61646d696e 00*27 | 70*32 | 727473702e6c6f63616c 00*246 | 2a02 | 01 | 00 | 00*32")));
  auto back = convertToRtspConfig(rec);
  EXPECT_EQ(back.userid(), "admin");
  EXPECT_EQ(back.userpw(), std::string(32, 'p')) << "the password is returned whole";
  EXPECT_EQ(back.serverport(), 554u);
  EXPECT_TRUE(back.enabled());
  rec.Enabled = 2;
  EXPECT_FALSE(convertToRtspConfig(rec).enabled());

  EXPECT_EQ(util::record::Encode(*convertToVL2RtspConfig({})), util::conv::Bytes(356, 0));
}

TEST(RtspValidation, ConfigAndFieldsThatDoNotFit) {
  EXPECT_EQ(validateRtspConfig(nullptr).error().Text(), "Config should not be null");
  qnex::rtsp::RTSPConfig ok;
  EXPECT_TRUE(validateRtspConfig(&ok));
  struct Case {
    void (*set)(qnex::rtsp::RTSPConfig&);
    std::string error;
  };
  // Cut to 16 bits, 66090 would become 554, a plausible port. The password refusal gives lengths
  // but no text, unlike the URL and user ID.
  for (const auto& [set, error] : std::initializer_list<Case>{
           {[](auto& c) { c.set_serverurl(std::string(300, 'u')); },
            "Server URL is too long " + std::string(32, 'u') + "... (300 bytes): 300 > 256"},
           {[](auto& c) { c.set_serverport(65536 + 554); }, "Too large serverPort: 66090 > 65535"},
           {[](auto& c) { c.set_userid(std::string(33, 'i')); }, "userID is too long " + std::string(32, 'i') + "... (33 bytes): 33 > 32"},
           {[](auto& c) { c.set_userpw(std::string(40, 'p')); }, "userPW is too long: 40 > 32"},
       }) {
    qnex::rtsp::RTSPConfig c;
    set(c);
    auto rec = convertToVL2RtspConfig(c);
    ASSERT_FALSE(rec.has_value()) << error;
    EXPECT_EQ(rec.error().Text(), error);
  }
}

}  // namespace
}  // namespace relvane::gateway::service::rtsp::impl
