#include "tests/support/conformance.h"

#include <gtest/gtest.h>

#include "gateway/service/multi.h"

namespace relvane::test {

namespace {

using namespace std::chrono_literals;

// Ids no test device uses.
constexpr std::uint32_t kMissing = 0xFFFF0001;
constexpr std::uint32_t kMissing2 = 0xFFFF0002;
// VL_ERR_INVALID_PARAM.
constexpr std::uint16_t kDeviceError = tools::devsim::kCodeInvalidParam;

bool HasDetail(const grpc::Status& st) { return gateway::service::GetMultiError(st).has_value(); }

void CheckPair(const DevicePair& p, const PairDevices& d) {
  SCOPED_TRACE(p.name);
  const std::uint32_t ok = d.ok.ID(), failing = d.failing.ID();

  // Single: reaches the device under its id; a device without connection
  // and a device that fails.
  d.ok.ClearLog();
  auto st = p.single(ok);
  EXPECT_TRUE(st.ok()) << st.error_message();
  auto sent = d.ok.WaitForCommand(p.command, 2s);
  ASSERT_TRUE(sent.has_value()) << "the device did not receive the command";
  EXPECT_EQ(sent->header.DeviceID, ok);

  st = p.single(kMissing);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), d.notFound);

  d.failing.SetFault(p.command, tools::devsim::Fault{.code = kDeviceError});
  st = p.single(failing);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("Packet error"), std::string::npos) << st.error_message();
  d.failing.ClearFaults();

  // Multi: every device succeeds.
  d.ok.ClearLog(), d.failing.ClearLog();
  st = p.multi({ok, failing});
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(d.ok.WaitForCommand(p.command, 2s).has_value());
  EXPECT_TRUE(d.failing.WaitForCommand(p.command, 2s).has_value());

  // No device of the list connected, or no list: NotFound, no detail.
  for (const auto& ids : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{kMissing, kMissing2}}) {
    st = p.multi(ids);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << ids.size() << " ids";
    EXPECT_EQ(st.error_message(), "No device found") << ids.size() << " ids";
    EXPECT_FALSE(HasDetail(st)) << ids.size() << " ids";
  }

  // Missing and failing devices: "Not found" entries in request order, then
  // the failure; the working device still gets its command. A device named
  // twice is one device: one entry, counted once.
  d.failing.SetFault(p.command, tools::devsim::Fault{.code = kDeviceError});
  d.ok.ClearLog();
  st = p.multi({ok, kMissing, failing, kMissing});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "1 successes, 2 failures");
  auto detail = gateway::service::GetMultiError(st);
  ASSERT_TRUE(detail.has_value()) << "no MultiErrorResponse detail";
  ASSERT_EQ(detail->deviceerrors_size(), 2);
  EXPECT_EQ(detail->deviceerrors(0).deviceid(), kMissing);
  EXPECT_EQ(detail->deviceerrors(0).code(), 5);
  EXPECT_EQ(detail->deviceerrors(0).msg(), "Not found");
  EXPECT_EQ(detail->deviceerrors(1).deviceid(), failing);
  EXPECT_EQ(detail->deviceerrors(1).code(), 13);
  EXPECT_NE(detail->deviceerrors(1).msg().find("Packet error"), std::string::npos) << detail->deviceerrors(1).msg();
  EXPECT_TRUE(d.ok.WaitForCommand(p.command, 2s).has_value());
  d.failing.ClearFaults();
}

}  // namespace

void CheckPairs(const std::vector<DevicePair>& pairs, const PairDevices& devices) {
  for (const auto& p : pairs) CheckPair(p, devices);
}

}  // namespace relvane::test
