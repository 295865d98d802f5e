// Status streams during a reconnection wave: a few hundred devices are
// dropped at once and come back while several clients read every status
// change. The unary calls -- one that reads the device table and one that
// takes no lock of the gateway -- keep being answered while the streams are
// written, and every stream gets every change of every device, in order.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/connect/connect.grpc.pb.h"
#include "service/user/user.grpc.pb.h"
#include "tests/support/devices.h"
#include "tests/support/gateway.h"
#include "tools/devsim/device.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qnex::connect::Status;

// A unary call made over and over on a connection of its own until stopped;
// when each call started and ended, and whether it succeeded.
class Probe {
 public:
  struct Call {
    Clock::time_point start, end;
    bool ok;
  };

  explicit Probe(std::function<bool()> call)
      : thread_([this, call = std::move(call)] {
          while (!stop_.load()) {
            const auto t0 = Clock::now();
            const bool ok = call();
            const auto t1 = Clock::now();
            {
              std::lock_guard lock(mu_);
              calls_.push_back({t0, t1, ok});
            }
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~Probe() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Call> calls_;
  std::thread thread_;
};

bool Connected(Status s) { return s == qnex::connect::TCP_CONNECTED || s == qnex::connect::TLS_CONNECTED; }

TEST(StatusWave, UnaryCallsStayAnsweredWhileStreamsCarryAReconnectionWave) {
  constexpr std::uint32_t kDevices = 300;
  constexpr std::uint32_t kFirstID = 70001;
  constexpr int kStreams = 16;

  Gateway gw;
  gw.Start();
  AllowAll(gw);
  auto connect = gw.Connect();
  auto connectedNow = [&](grpc::Status* st = nullptr) {
    qnex::connect::GetDeviceListResponse resp;
    auto ctx = Ctx(30s);
    auto s = connect->GetDeviceList(ctx.get(), {}, &resp);
    if (st) *st = s;
    std::uint32_t n = 0;
    for (const auto& d : resp.deviceinfos()) n += Connected(d.status()) ? 1 : 0;
    return n;
  };

  tools::devsim::Runtime runtime(2);
  std::vector<std::unique_ptr<tools::devsim::Device>> devs;
  auto connectAll = [&] {
    for (auto& d : devs) d->ConnectAsync("127.0.0.1", gw.DevicePort());
  };
  for (std::uint32_t id = kFirstID; id < kFirstID + kDevices; ++id) {
    auto o = DeviceOptions(gw, id);
    o.keepLog = false;
    devs.push_back(std::make_unique<tools::devsim::Device>(runtime, o));
  }
  connectAll();
  ASSERT_TRUE(Eventually([&] { return connectedNow() == kDevices; }, 60s)) << connectedNow();

  std::vector<std::unique_ptr<StatusWatcher>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(std::make_unique<StatusWatcher>(gw, 4096));
  // Waits until every stream holds `n` changes in all, each device's latest
  // being `last`; when that was seen, or none after the wait.
  Clock::time_point firstSeen{};
  auto everyStreamHas = [&](std::size_t n, Status last) -> std::optional<Clock::time_point> {
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
      bool all = true;
      for (const auto& s : streams) {
        auto changes = s->Changes();
        if (!changes.empty() && firstSeen == Clock::time_point{}) firstSeen = Clock::now();
        std::map<std::uint32_t, Status> latest;
        for (const auto& c : changes) latest[c.deviceid()] = c.status();
        all = all && changes.size() >= n && latest.size() == kDevices &&
              std::all_of(latest.begin(), latest.end(), [&](const auto& kv) { return kv.second == last; });
      }
      if (all) return Clock::now();
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  };

  auto user = qnex::user::User::NewStub(gw.Channel());
  Probe pin([&] {
    qnex::user::GetPINHashRequest req;
    req.set_pin("1234");
    qnex::user::GetPINHashResponse resp;
    auto ctx = Ctx(30s);
    return user->GetPINHash(ctx.get(), req, &resp).ok() && !resp.hashval().empty();
  });
  auto lister = gw.Connect();
  Probe list([&] {
    qnex::connect::GetDeviceListResponse resp;
    auto ctx = Ctx(30s);
    return lister->GetDeviceList(ctx.get(), {}, &resp).ok();
  });
  std::this_thread::sleep_for(200ms);

  // The wave: every device drops; once the streams have told of every drop,
  // they all come back at once.
  const auto waveStart = Clock::now();
  {
    qnex::connect::DisconnectAllResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(connect->DisconnectAll(ctx.get(), {}, &resp).ok());
  }
  const auto dropsSeen = everyStreamHas(kDevices, qnex::connect::DISCONNECTED);
  for (auto& d : devs) EXPECT_TRUE(d->WaitDisconnected(10s)) << d->ID();
  connectAll();
  const auto returnsSeen = everyStreamHas(2 * kDevices, qnex::connect::TCP_CONNECTED);
  const bool back = Eventually([&] { return connectedNow() == kDevices; }, 30s);
  pin.Stop();
  list.Stop();
  ASSERT_TRUE(dropsSeen) << "a stream missed a device's drop";
  ASSERT_TRUE(returnsSeen) << "a stream missed a device's return";
  ASSERT_TRUE(back) << connectedNow();

  // Every stream: each device's drop, then its return, and nothing else.
  for (const auto& s : streams) {
    std::map<std::uint32_t, std::vector<Status>> byDevice;
    for (const auto& c : s->Changes()) byDevice[c.deviceid()].push_back(c.status());
    ASSERT_EQ(byDevice.size(), kDevices);
    for (const auto& [id, seq] : byDevice)
      ASSERT_EQ(seq, (std::vector<Status>{qnex::connect::DISCONNECTED, qnex::connect::TCP_CONNECTED})) << id;
  }

  // The unary calls: every one answered, none held up for long, and both
  // kept being answered while the streams were written the drops (from the
  // first change a stream got until every stream had every drop), not only
  // before and after: at least one call for every 100 ms of that burst.
  const auto burstMs = std::chrono::duration_cast<std::chrono::milliseconds>(*dropsSeen - firstSeen).count();
  for (auto* probe : {&pin, &list}) {
    const auto calls = probe->Calls();
    Clock::duration worst{};
    long inside = 0;
    for (const auto& c : calls) {
      if (c.start < waveStart) continue;
      EXPECT_TRUE(c.ok);
      worst = std::max(worst, c.end - c.start);
      inside += c.start >= firstSeen && c.end <= *dropsSeen ? 1 : 0;
    }
    EXPECT_LT(worst, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
    EXPECT_GE(inside, burstMs / 100) << "calls answered within the " << burstMs << " ms the streams took for the drops";
  }
}

}  // namespace
}  // namespace relvane::test
