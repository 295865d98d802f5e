#include "tests/support/service_test.h"

#include <chrono>

#include "tests/support/record_golden.h"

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

void CheckBounds(std::initializer_list<tools::devsim::Device*> devices, const std::vector<Bound>& bounds) {
  // Anything but the link's own keep-alives.
  auto received = [](const tools::devsim::Device& dev) {
    std::size_t n = 0;
    for (const auto& r : dev.Requests())
      if (r.header.Command != tools::devsim::cmd::kKeepAlive) ++n;
    return n;
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.name);
    for (auto* dev : devices) dev->ClearLog();
    auto st = b.largest();
    EXPECT_TRUE(st.ok()) << st.error_message();
    b.received();
    if (!b.beyond) continue;
    for (auto* dev : devices) dev->ClearLog();
    st = b.beyond();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    EXPECT_EQ(st.error_message(), b.error);
    for (auto* dev : devices) EXPECT_EQ(received(*dev), 0u) << "device " << dev->ID() << " was sent a request";
  }
}

void CheckNotConnected(const std::vector<DeviceCall>& calls, std::uint32_t deviceID, std::string_view text) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto st = calls[i](deviceID);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << "call " << i;
    EXPECT_EQ(st.error_message(), text) << "call " << i;
  }
}

void ExpectSent(const tools::devsim::Device& dev, const SentRequest& want) {
  auto sent = dev.WaitForCommand(want.command, std::chrono::seconds(1));
  ASSERT_TRUE(sent.has_value()) << "command " << want.command << " not received";
  if (want.code) {
    EXPECT_EQ(sent->header.Code, *want.code);
  }
  if (want.totalNo) {
    EXPECT_EQ(sent->header.TotalNo, *want.totalNo);
  }
  if (want.param1) {
    EXPECT_EQ(sent->header.Param1, *want.param1);
  }
  if (want.payload) {
    EXPECT_EQ(HexOf(sent->payload), HexOf(Hex(*want.payload)));
  }
}

void AnswerWithBytes(tools::devsim::Device& dev, std::uint16_t command, std::size_t size, std::uint32_t maxPacket) {
  dev.On(command, [size, maxPacket](const tools::devsim::Request&, tools::devsim::DeviceState&) {
    auto r = tools::devsim::Reply::WithPayload(tools::devsim::Bytes(size, 1));
    r.maxPacketSize = maxPacket;
    return r;
  });
}

void CheckCommands(tools::devsim::Device& dev, const std::vector<CommandCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev.ClearLog();
    auto st = c.call();
    ASSERT_TRUE(st.ok()) << st.error_message();
    ExpectSent(dev, c.sent);
  }
}

}  // namespace relvane::test
