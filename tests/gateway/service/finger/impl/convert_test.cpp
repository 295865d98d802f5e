// The fingerprint service's check and conversions, table by table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/service/finger/impl/convert.h"
#include "tests/support/record_golden.h"
#include "util/record/record.h"

namespace relvane::gateway::service::finger::impl {
namespace {

using proto::command::config::data::VL2FingerprintConfig;

qnex::finger::FingerData Finger(std::vector<std::size_t> sizes) {
  qnex::finger::FingerData f;
  char c = 'a';
  for (auto n : sizes) f.add_templates(std::string(n, c++));
  return f;
}

TEST(CheckFingerprint, CountsThenLengthsWithoutTheTemplates) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::size_t>> sizes;  // none: no finger at all
    std::string error;                              // empty: accepted
  };
  const std::vector<Case> cases{
      {"no finger", std::nullopt, "There should be 2 templates per finger: 0 templates"},
      {"one", std::vector<std::size_t>{5}, "There should be 2 templates per finger: 1 template of 5 bytes"},
      {"three", std::vector<std::size_t>{1, 2, 3},
       "There should be 2 templates per finger: 3 templates of 1, 2 and 3 bytes"},
      {"second too large", std::vector<std::size_t>{384, 385}, "Too large template: 385 > 384"},
      {"first named first", std::vector<std::size_t>{400, 500}, "Too large template: 400 > 384"},
      {"two full slots", std::vector<std::size_t>{384, 384}, ""},
      {"two empty", std::vector<std::size_t>{0, 0}, ""},
  };
  for (const auto& c : cases) {
    auto finger = c.sizes ? Finger(*c.sizes) : qnex::finger::FingerData();
    auto st = checkFingerprint(c.sizes ? &finger : nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

TEST(ConvertFinger, SlotsZeroFilledIndexAndFlagWholeOrRefused) {
  auto f = Finger({100, 3});
  f.set_index(0x1FF);
  EXPECT_EQ(convertToVL2Fingerprint(f).error().Text(), "Too large finger index: 511 > 255");
  f.set_index(0xFF);
  f.set_flag(257);
  EXPECT_EQ(convertToVL2Fingerprint(f).error().Text(), "Too large finger flag: 257 > 255");
  f.set_flag(1);
  const auto r = *convertToVL2Fingerprint(f);
  EXPECT_EQ(test::HexOf(util::record::Encode(r)),
            test::HexOf(test::Hex("ff 01 0000 | 61*100 00*284 | 626262 00*381")));
  // Back: both whole slots.
  const auto back = convertToFingerData(r);
  EXPECT_EQ(back.index(), 255);
  EXPECT_EQ(back.flag(), 1u);
  ASSERT_EQ(back.templates_size(), 2);
  EXPECT_EQ(back.templates(0), std::string(100, 'a') + std::string(284, '\0'));
  EXPECT_EQ(back.templates(1).size(), 384u);
}

TEST(ConvertFingerConfig, BothWays) {
  // Towards the device: a number past its field is refused; flags as 0/1,
  // the fields the API does not carry written as 0.
  qnex::finger::FingerConfig c;
  c.set_securitylevel(static_cast<qnex::finger::SecurityLevel>(258));
  EXPECT_EQ(convertToVL2FingerConfig(c).error().Text(), "Too large securityLevel: 258 > 255");
  c.set_securitylevel(static_cast<qnex::finger::SecurityLevel>(2));
  c.set_fastmode(qnex::finger::FASTEST);
  c.set_sensitivity(qnex::finger::LEVEL7_SENSITIVE);
  c.set_sensormode(qnex::finger::ACTIVATED_BY_PROXIMITY);
  c.set_templateformat(qnex::finger::TEMPLATE_FORMAT_ANSI);
  c.set_scantimeout(65546);
  EXPECT_EQ(convertToVL2FingerConfig(c).error().Text(), "Too large scanTimeout: 65546 > 65535");
  c.set_scantimeout(10);
  c.set_advancedenrollment(true);
  c.set_lfdlevel(qnex::finger::MOST_STRICT);
  c.set_checkduplicate(true);
  EXPECT_EQ(test::HexOf(util::record::Encode(*convertToVL2FingerConfig(c))),
            test::HexOf(test::Hex("02 03 07 01 02 00 0a00 00 01 00 03 01 00*31")));

  // From the device: a flag is on only when its byte is exactly 1.
  auto r = util::record::Decode<VL2FingerprintConfig>(test::Hex("01 02 03 01 01 ff 1400 01 02 01 02 01 ff*31"));
  ASSERT_TRUE(r.has_value());
  const auto back = convertToFingerConfig(*r);
  EXPECT_EQ(back.securitylevel(), qnex::finger::MORE_SECURE);
  EXPECT_EQ(back.fastmode(), qnex::finger::FASTER);
  EXPECT_EQ(back.sensitivity(), qnex::finger::LEVEL3_SENSITIVE);
  EXPECT_EQ(back.sensormode(), qnex::finger::ACTIVATED_BY_PROXIMITY);
  EXPECT_EQ(back.templateformat(), qnex::finger::TEMPLATE_FORMAT_ISO);
  EXPECT_EQ(back.scantimeout(), 20);
  EXPECT_FALSE(back.advancedenrollment());  // byte 2
  EXPECT_TRUE(back.showimage());
  EXPECT_EQ(back.lfdlevel(), qnex::finger::MORE_STRICT);
  EXPECT_TRUE(back.checkduplicate());
  // The successive-scan setting the device had does not survive a round trip.
  EXPECT_EQ(convertToVL2FingerConfig(back)->SuccessiveScan, 0);
}

}  // namespace
}  // namespace relvane::gateway::service::finger::impl
