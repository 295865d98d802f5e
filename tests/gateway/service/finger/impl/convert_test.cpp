// The fingerprint service's settings conversion, table by table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/service/finger/impl/convert.h"
#include "tests/support/record_golden.h"
#include "util/record/record.h"

namespace relvane::gateway::service::finger::impl {
namespace {

using proto::command::config::data::VL2FingerprintConfig;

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
