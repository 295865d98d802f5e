// The system settings both ways.

#include <gtest/gtest.h>


#include "gateway/service/system/impl/convert.h"

namespace relvane::gateway::service {
namespace {

namespace data = proto::command::config::data;

TEST(SystemConvert, BothWays) {
  qnex::system::SystemConfig c;
  c.set_timezone(-3600);
  c.set_islocked(true);
  // The enum is set from a bare number and compared as one on both sides, so the test needs no
  // enumerator called 7.
  c.set_camerafrequency(static_cast<qnex::system::CameraFrequency>(7));
  c.set_usecardoperationmask(0xFFFFFFFF);
  const auto rec = *system::impl::convertToVL2SystemConfig(c);
  // Whole records are compared, so a stray value in a field the message leaves unset, such as
  // SyncTime, fails too.
  data::VL2SystemConfig want;
  want.TimeZone = -3600;
  want.DeviceLocked = 1;
  want.CameraFrequency = 7;
  want.UseCardOperationMask = 0xFFFFFFFF;
  EXPECT_EQ(rec, want);
  // A negative enum number has its own lower bound and is refused instead of wrapping into a large
  // unsigned value.
  c.set_camerafrequency(static_cast<qnex::system::CameraFrequency>(-1));
  EXPECT_EQ(system::impl::convertToVL2SystemConfig(c).error().Text(), "Too small cameraFrequency: -1 < 0");

  data::VL2SystemConfig dev = want;
  dev.DeviceLocked = 2;  // only 1 reads as true
  dev.SyncTime = 1;
  dev.ServerSync = 1;
  const auto read = system::impl::convertToSystemConfig(dev);
  EXPECT_FALSE(read.islocked());
  EXPECT_TRUE(read.synctime());
  EXPECT_EQ(read.timezone(), -3600);
  EXPECT_EQ(static_cast<int>(read.camerafrequency()), 7);
  EXPECT_EQ(read.usecardoperationmask(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace relvane::gateway::service
