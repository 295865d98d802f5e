// Refusals of long request values end to end: the client, on gRPC's default
// settings, gets InvalidArgument at once with a message that quotes a bounded
// part of the value; other calls on its channel go on; the gateway's log
// stays small; the device gets nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "proto/packet/cmd/cmd.h"
#include "service/card/card.grpc.pb.h"
#include "service/cert/cert.grpc.pb.h"
#include "service/connect/connect.grpc.pb.h"
#include "service/finger/finger.grpc.pb.h"
#include "service/network/network.grpc.pb.h"
#include "service/rtsp/rtsp.grpc.pb.h"
#include "service/user/user.grpc.pb.h"
#include "tests/support/devices.h"
#include "tests/support/service_test.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace cmd = proto::packet::cmd;

// Sends requests with oversized values to a running gateway and measures what refusing them costs:
// the status and its message, the time taken, the growth of the log and what reached the device.
// Both tests keep one order: note the log size, clear the device's request log, make the call,
// then compare, so whatever is logged between the baseline and the check counts against the
// refusal. The first test runs one 4 MiB value beside a probe thread on the same channel. The
// second walks a table of long values, one row after another on the same connected device.
class RefusalBoundsTest : public GatewayTest {
 protected:
  // The base goes first, since it provides the gateway the device connects to. The wait for the
  // link matters: a call that names a device not yet connected could fail for that reason and hide
  // the check under test.
  void SetUp() override {
    GatewayTest::SetUp();
    dev = ConnectDevice(gw, 3001);
    ASSERT_TRUE(WaitConnected(gw, {dev.get()}));
  }

  // The size is unsigned, so callers subtract an earlier size from a later one. Were the log to
  // shrink in between, the difference would wrap to a huge number and fail the bound.
  std::uintmax_t LogSize() const { return std::filesystem::file_size(gw.Dir().File("gateway.log")); }

  // Requests the device got, keep-alives aside.
  std::size_t Received() const {
    // A keep-alive can arrive between ClearLog and the count without a client call behind it, so
    // counting it would fail a row that expects zero.
    std::size_t n = 0;
    for (const auto& r : dev->Requests())
      if (r.header.Command != tools::devsim::cmd::kKeepAlive) ++n;
    return n;
  }

  // Goes before the gateway when the fixture is destroyed, as members of a derived class are
  // destroyed before those of its base.
  std::unique_ptr<tools::devsim::Device> dev;
};

// A 4 MiB card id on a connected device: refused at once, while another call
// on the same channel every 100 ms is answered throughout; a few lines of log.
TEST_F(RefusalBoundsTest, FourMiBCardIDIsRefusedAtOnceWithOtherCallsOnItsChannelAnswered) {
  auto channel = gw.Channel();
  auto cards = qnex::card::Card::NewStub(channel);
  auto connect = qnex::connect::Connect::NewStub(channel);

  std::atomic<bool> done{false};
  std::atomic<long long> worstMs{0};
  std::atomic<int> probes{0}, failed{0};
  // The thread is joined further down with no ASSERT and no return in between: leaving the test
  // while it is joinable would end the program through std::terminate.
  std::thread probe([&] {
    while (!done) {
      const auto t0 = Clock::now();
      qnex::connect::GetDeviceListRequest req;
      qnex::connect::GetDeviceListResponse resp;
      auto ctx = Ctx(30s);
      if (!connect->GetDeviceList(ctx.get(), req, &resp).ok()) ++failed;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      // A load followed by a store is enough here, since the probe thread is the one writer; the
      // test reads the value after the join.
      worstMs = std::max<long long>(worstMs, ms);
      ++probes;
      std::this_thread::sleep_for(100ms);
    }
  });
  while (probes == 0) std::this_thread::sleep_for(10ms);

  const auto logBefore = LogSize();
  dev->ClearLog();
  qnex::card::AddBlacklistRequest req;
  req.set_deviceid(3001);
  auto* item = req.add_cardinfos();
  // 4 << 20 is 4194304 bytes for the id alone, so the whole request is larger than gRPC's default
  // receive limit of 4 MiB. The gateway has to accept such a message before it can refuse the card
  // id with its own text.
  item->set_cardid(std::string(4 << 20, '\x07'));
  item->set_issuecount(1);
  qnex::card::AddBlacklistResponse resp;
  const auto t0 = Clock::now();
  // The deadline is far above the 5 s allowed below, so a slow refusal fails the time check and is
  // not mistaken for a wrong status code.
  auto ctx = Ctx(60s);
  const auto st = cards->AddBlacklist(ctx.get(), req, &resp);
  const auto took = Clock::now() - t0;
  // The probe goes on a little past the refusal, then stops.
  std::this_thread::sleep_for(300ms);
  done = true;
  probe.join();

  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message().substr(0, 200);
  // One 7 and then 31 more make 32 quoted bytes out of the 4194304 that were sent.
  std::string shown = "[7";
  for (int i = 1; i < 32; ++i) shown += " 7";
  EXPECT_EQ(st.error_message(), "Too long card ID for " + shown + "]... (4194304 bytes): 4194304 > 32");
  EXPECT_LT(took, 5s);
  EXPECT_EQ(failed, 0);
  EXPECT_LT(worstMs, 3000) << "a call on the same channel waited";
  EXPECT_LT(LogSize() - logBefore, 16u * 1024) << "log bytes for one refused request";
  EXPECT_EQ(Received(), 0u) << "the device was sent a request";
}

// Each kind of value a refusal quotes, long: the message names a bounded
// part and the size, and stays far from a client's 8 KiB metadata limit.
TEST_F(RefusalBoundsTest, EachKindOfValueIsQuotedByABoundedPart) {
  auto channel = gw.Channel();
  auto cards = qnex::card::Card::NewStub(channel);
  auto users = qnex::user::User::NewStub(channel);
  auto network = qnex::network::Network::NewStub(channel);
  auto rtsp = qnex::rtsp::RTSP::NewStub(channel);
  auto certs = qnex::cert::Cert::NewStub(channel);
  auto connect = qnex::connect::Connect::NewStub(channel);
  auto fingers = qnex::finger::Finger::NewStub(channel);
  constexpr std::size_t kLong = 1 << 20;
  const std::string big(kLong, 'v');

  // Returns a closure that makes the call later, when its row runs. hdr is copied because the
  // parameter is gone by then; the stub is held by reference and outlives the table.
  auto enroll = [&](std::function<void(qnex::user::UserHdr&)> hdr) {
    return [&, hdr] {
      qnex::user::EnrollRequest req;
      req.set_deviceid(3001);
      hdr(*req.add_users()->mutable_hdr());
      return Call(*users, &qnex::user::User::Stub::Enroll, req);
    };
  };
  auto write = [&](std::function<void(qnex::card::SmartCardData&)> fill) {
    return [&, fill] {
      qnex::card::WriteRequest req;
      req.set_deviceid(3001);
      fill(*req.mutable_smartcarddata());
      return Call(*cards, &qnex::card::Card::Stub::Write, req);
    };
  };
  struct Row {
    std::string name;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string start;  // the message's beginning
    std::size_t size;   // the value's size, which the message names (0: a list, not named)
  };
  const std::string bytes7 = [] {
    std::string s = "[7";
    for (int i = 1; i < 32; ++i) s += " 7";
    return s + "]";
  }();
  const std::vector<Row> rows = {
      {"card id of a blacklist",
       [&] {
         qnex::card::AddBlacklistRequest req;
         req.set_deviceid(3001);
         req.add_cardinfos()->set_cardid(std::string(kLong, '\x07'));
         return Call(*cards, &qnex::card::Card::Stub::AddBlacklist, req);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Too long card ID for " + bytes7, kLong},
      {"card id of a card write",
       write([](auto& c) {
         c.mutable_header()->set_type(qnex::card::CARD_TYPE_ACCESS);
         c.set_cardid(std::string(kLong, '\x07'));
       }),
       grpc::StatusCode::INVALID_ARGUMENT, "Too long card ID for " + bytes7, kLong},
      {"card id of a card write without header",
       write([](auto& c) { c.set_cardid(std::string(kLong, '\x07')); }), grpc::StatusCode::INVALID_ARGUMENT,
       "Header and ID should not be null for " + bytes7, kLong},
      {"user id too long", enroll([&](auto& h) { h.set_id(big); }), grpc::StatusCode::INVALID_ARGUMENT,
       "User ID is too long " + big.substr(0, 32), kLong},
      {"user id of white space", enroll([&](auto& h) { h.set_id(std::string(kLong, ' ')); }),
       grpc::StatusCode::INVALID_ARGUMENT, "User ID is only white space: \"" + std::string(32, ' '), kLong},
      {"user id with a zero byte", enroll([&](auto& h) { h.set_id(std::string("u\0", 2) + big); }),
       grpc::StatusCode::INVALID_ARGUMENT,
       "User ID holds a zero byte: u\\0" + big.substr(0, 30), kLong + 2},
      {"user id of a count that does not match", enroll([&](auto& h) {
         // The id is as long as in the other rows, but three cards are announced and none is
         // given. The expected text shows that the count is checked before the length.
         h.set_id(big);
         h.set_numofcard(3);
       }),
       grpc::StatusCode::INVALID_ARGUMENT, "Invalid card data " + big.substr(0, 32), kLong},
      {"text field (RTSP user)",
       [&] {
         qnex::rtsp::SetConfigRequest req;
         req.set_deviceid(3001);
         req.mutable_config()->set_userid(big);
         return Call(*rtsp, &qnex::rtsp::RTSP::Stub::SetConfig, req);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "userID is too long " + big.substr(0, 32), kLong},
      {"address of a device",
       [&] {
         qnex::network::SetIPConfigRequest req;
         req.set_deviceid(3001);
         req.mutable_config()->set_ipaddr(big);
         req.mutable_config()->set_connectionmode(qnex::connect::SERVER_TO_DEVICE);
         return Call(*network, &qnex::network::Network::Stub::SetIPConfig, req);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Invalid IP address: " + big.substr(0, 32), kLong},
      {"name of a certificate",
       [&] {
         qnex::cert::CreateServerCertificateRequest req;
         req.add_domainnames("bad_" + big);
         req.set_expireafteryears(1);
         return Call(*certs, &qnex::cert::Cert::Stub::CreateServerCertificate, req);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Invalid DNS name: bad_" + big.substr(0, 100), kLong + 4},
      {"address to connect to",
       [&] {
         qnex::connect::ConnectRequest req;
         req.mutable_connectinfo()->set_ipaddr(std::string(kLong, ':'));
         // The size expected in the message is kLong + 6, and six is the length of ":51211". The
         // row's start text is empty, so the prefix check passes for whatever wording comes
         // before.
         req.mutable_connectinfo()->set_port(51211);
         return Call(*connect, &qnex::connect::Connect::Stub::Connect, req);
       },
       grpc::StatusCode::UNAVAILABLE, "", kLong + 6},
      {"list of templates",
       [&] {
         qnex::finger::VerifyRequest req;
         req.set_deviceid(3001);
         for (int i = 0; i < 100000; ++i) req.mutable_fingerdata()->add_templates("t");
         return Call(*fingers, &qnex::finger::Finger::Stub::Verify, req);
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "There should be 2 templates per finger: 100000 templates of 1, 1, 1, 1, 1, 1, 1, 1, ... bytes", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto logBefore = LogSize();
    dev->ClearLog();
    const auto st = row.call();
    const std::string& msg = st.error_message();
    EXPECT_EQ(st.error_code(), row.code) << msg.substr(0, 300);
    EXPECT_LT(msg.size(), 512u) << msg.substr(0, 300);
    EXPECT_EQ(msg.substr(0, row.start.size()), row.start);
    // A row of size 0 skips this check. For the others the number must be the full size of the
    // value, for example 1048576 for kLong, and not the size of the quoted part.
    if (row.size) {
      EXPECT_NE(msg.find(fmt::format("... ({} bytes)", row.size)), std::string::npos) << msg.substr(0, 300);
    }
    EXPECT_LT(LogSize() - logBefore, 16u * 1024) << "log bytes";
    EXPECT_EQ(Received(), 0u) << "the device was sent a request";
  }
}

}  // namespace
}  // namespace relvane::test
