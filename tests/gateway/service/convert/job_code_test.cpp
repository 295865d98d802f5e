/*
 * Converts job code lists between the API message and a device record of sixteen fixed slots.
 * Reading clamps the count a record claims, whereas writing a longer list is refused, so no code
 * is dropped silently.
 */
#include "gateway/service/convert/job_code.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "util/record/record.h"

namespace relvane::gateway::service::convert {
namespace {

namespace data = proto::command::event::data;

TEST(JobCodeConversion, BothWaysWithinSixteen) {
  EXPECT_EQ(convertToJobCodes(nullptr).size(), 0);
  data::VL2Job job;
  EXPECT_EQ(convertToJobCodes(&job).size(), 0);
  job.NumOfJobs = 2;
  job.Jobs[0] = {10, util::record::FixedText<48>::Of("A")};
  // Forty-eight bytes leave no room for a closing zero, so reading the label has to stop at the
  // field's width.
  job.Jobs[1] = {20, util::record::FixedText<48>::Of(std::string(48, 'B'))};
  auto codes = convertToJobCodes(&job);
  ASSERT_EQ(codes.size(), 2);
  EXPECT_EQ(codes[0].code(), 10u);
  EXPECT_EQ(codes[0].label(), "A");
  EXPECT_EQ(codes[1].label(), std::string(48, 'B'));
  job.NumOfJobs = 200;  // a device that claims more than the record holds
  EXPECT_EQ(convertToJobCodes(&job).size(), 16);

  JobCodes list;
  for (std::uint32_t i = 0; i < 17; ++i) {
    auto* j = list.Add();
    j->set_code(i);
    j->set_label(" L" + std::to_string(i) + " ");
  }
  EXPECT_EQ(convertToVL2JobData(list).error().Text(), "Too many job codes: 17 > 16");
  list.DeleteSubrange(16, 1);
  auto rec = *convertToVL2JobData(list);
  EXPECT_EQ(rec.NumOfJobs, 16);
  EXPECT_EQ(rec.Jobs[15].Code, 15u);
  EXPECT_EQ(rec.Jobs[3].Label.Text(), "L3");
  // Two codes remain, and the slot after them must equal an empty one: unused slots go out as
  // zeros.
  list.DeleteSubrange(2, 14);
  rec = *convertToVL2JobData(list);
  EXPECT_EQ(rec.NumOfJobs, 2);
  EXPECT_EQ(rec.Jobs[2], data::VL2JobCode{});
}

}  // namespace
}  // namespace relvane::gateway::service::convert
