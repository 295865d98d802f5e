/*
 * Checks the byte layout of the attendance and job code records, and that a label filling its
 * whole field survives encoding and decoding.
 */
#include "proto/command/event/data/tna.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/record_golden.h"

namespace relvane::proto::command::event::data {
namespace {

using util::record::FixedText;

// Uses the last slot of each array, so the expected bytes also fix the array sizes: 15 empty
// schedules give 60 zeros and 15 empty labels give 720.
VL2TNAConfig FullWidth() {
  VL2TNAConfig c;
  c.TNAInfo.TNAMode = 4;
  c.TNAInfo.TNAKey = 16;
  c.TNAInfo.TNASchedule[15] = 0xFFFFFFFF;
  c.TNAExtInfo.TNALabel[15] = FixedText<48>::Of(std::string(48, 'a'));
  return c;
}

VL2TNAExtInfo OneLabel() {
  VL2TNAExtInfo e;
  e.TNALabel[0] = FixedText<48>::Of("In");
  return e;
}

// One job takes 4 + 48 = 52 bytes, so the 780 zeros expected behind it are 15 unused slots.
VL2Job OneJob() {
  VL2Job j;
  j.NumOfJobs = 1;
  j.Jobs[0] = VL2JobCode{7, FixedText<48>::Of("Lunch")};
  return j;
}

const std::vector<test::Golden<TNARecords>> kGolden{
    {"info", VL2TNAInfo{2, 3, 1, 0, {1, 2}, {}}, "02 03 01 00 | 01000000 02000000 00*56 | 00*16"},
    {"labels", OneLabel(), "496e 00*46 | 00*720 | 00*16"},
    {"config: last schedule, a label of the full width", FullWidth(),
     "04 10 00 00 | 00*60 ffffffff | 00*16 | 00*720 61*48 | 00*16 | 00*32"},
    {"job code", VL2JobCode{7, FixedText<48>::Of("Lunch")}, "07000000 | 4c756e6368 00*43"},
    {"job section", OneJob(), "01 | 000000 | 07000000 4c756e6368 00*43 | 00*780"},
};

TEST(TNARecords, Golden) { test::CheckGolden(kGolden); }

TEST(TNARecords, FullWidthLabelReadsBackWhole) {
  auto back = util::record::Decode<VL2TNAConfig>(util::record::Encode(FullWidth()));
  ASSERT_TRUE(back);
  // No zero byte ends this label, so Text() must stop at the field's width of 48.
  EXPECT_EQ(back->TNAExtInfo.TNALabel[15].Text(), std::string(48, 'a'));
}

}  // namespace
}  // namespace relvane::proto::command::event::data
