#include "tests/support/service_test.h"

namespace relvane::test {

void CheckRefused(const std::vector<Refusal>& refusals, std::initializer_list<std::uint32_t> deviceIDs) {
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    for (auto id : deviceIDs) {
      auto st = r.call(id);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << "device " << id;
      EXPECT_EQ(st.error_message(), r.error) << "device " << id;
    }
  }
}

void CheckNotConnected(const std::vector<DeviceCall>& calls, std::uint32_t deviceID, std::string_view text) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto st = calls[i](deviceID);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << "call " << i;
    EXPECT_EQ(st.error_message(), text) << "call " << i;
  }
}

}  // namespace relvane::test
