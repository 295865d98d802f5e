// A short run of the random load (bench/randload/load.h) against the real
// gateway: random calls over every RPC with hostile sizes, short deadlines
// and cancels, 24 callers, devices that answer, stay silent, fragment their
// replies and drop their links. The gateway keeps serving, every status
// message a client gets fits its metadata limit, and no log line grows with
// a request. Random requests may name any address, so the run is inside a
// private network namespace. The long run with memory figures is by hand
// (bench/randload.sh).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/randload/load.h"
#include "gateway/service/status_cap.h"
#include "service/connect/connect.grpc.pb.h"
#include "tests/proto/command/connectionless/netns.h"
#include "tests/support/devices.h"
#include "tests/support/gateway.h"
#include "tools/devsim/device.h"
#include "util/log/log.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace devsim = tools::devsim;

std::size_t LongestLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::size_t longest = 0;
  while (std::getline(in, line)) longest = std::max(longest, line.size());
  return longest;
}

TEST(RandomLoad, ShortRunOverEveryRPCKeepsTheGatewayServingAndItsTextsBounded) {
  if (!testing::netns::RunInPrivateNetns()) return;

  Gateway gw;
  gw.Start();
  AllowAll(gw);

  auto options = [&](std::uint32_t id) {
    auto o = DeviceOptions(gw, id);
    o.keepLog = false;
    return o;
  };
  devsim::Device answering(options(5001));
  auto fragmentingOptions = options(5002);
  fragmentingOptions.handshake.MaxPacketSize = 512;
  fragmentingOptions.replyMaxPacketSize = 300;
  devsim::Device fragmenting(fragmentingOptions);
  devsim::Device silent(options(5003));
  devsim::Device dropping(options(5004));
  std::vector<devsim::Device*> all{&answering, &fragmenting, &silent, &dropping};
  for (auto* d : all) ASSERT_TRUE(d->Connect("127.0.0.1", gw.DevicePort()).has_value());
  ASSERT_TRUE(WaitConnected(gw, {&answering, &fragmenting, &silent, &dropping}));
  silent.SetSilent(true);

  // The dropping device ends its link every second and comes back.
  std::atomic<bool> stop{false};
  std::thread dropper([&] {
    while (!stop) {
      std::this_thread::sleep_for(1s);
      dropping.Close();
      dropping.ConnectAsync("127.0.0.1", gw.DevicePort());
    }
  });

  bench::randload::Options o;
  o.channels = {gw.Channel(), gw.Channel()};
  o.devices = {5001, 5002, 5003, 5004};
  o.callers = 24;
  o.maxRequestBytes = 4u << 20;
  o.seed = 64;
  bench::randload::Load load(o);
  auto connect = qnex::connect::Connect::NewStub(o.channels[0]);
  auto listed = [&] {
    qnex::connect::GetDeviceListRequest req;
    qnex::connect::GetDeviceListResponse resp;
    auto ctx = Ctx(30s);
    return connect->GetDeviceList(ctx.get(), req, &resp);
  };

  load.Start();
  long long worstMs = 0;
  const auto end = Clock::now() + 15s;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    EXPECT_TRUE(listed().ok());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    worstMs = std::max<long long>(worstMs, ms);
    std::this_thread::sleep_for(250ms);
  }
  load.Stop();
  stop = true;
  dropper.join();
  const auto totals = load.Snapshot();
  std::printf("random load: %llu calls, %zu of %zu methods, longest status message %zu bytes (%s), "
              "worst GetDeviceList %lld ms\n",
              static_cast<unsigned long long>(totals.calls), totals.methodsCalled, totals.methods,
              totals.longestMessage, totals.longestMessageMethod.c_str(), worstMs);

  EXPECT_TRUE(gw.Running());
  EXPECT_GT(totals.calls, 100u);
  EXPECT_LE(totals.longestMessage, gateway::service::kMaxStatusMessage) << totals.longestMessageMethod;
  EXPECT_LT(worstMs, 10000) << "a call that needs no device waited behind the load";
  // Once the load is gone the gateway answers at once.
  const auto t0 = Clock::now();
  EXPECT_TRUE(listed().ok());
  EXPECT_LT(Clock::now() - t0, 2s);
  // The message and each field of a line keep to their bound.
  EXPECT_LT(LongestLine(gw.Dir().File("gateway.log")), 4 * util::log::kMaxLogText);
}

}  // namespace
}  // namespace relvane::test
