// What does not answer holds up only the master's commands that wait for
// it: the real gateway under a master double, simulated devices of which
// some are connected but silent, and an address that takes a connection but
// never answers the link handshake.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "proto/packet/cmd/cmd.h"
#include "service/connect/connect.pb.h"
#include "service/device/device.pb.h"
#include "service/event/event.pb.h"
#include "service/time/time.pb.h"
#include "tests/support/devices.h"
#include "tests/support/master.h"
#include "tests/support/mute.h"
#include "tools/devsim/device.h"
#include "tools/devsim/wire.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using qnex::master::CommandRequest;
using qnex::master::CommandResponse;

constexpr std::string_view kPoolFull = "too many commands in progress";

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

// The gateway process's threads now.
int threadsOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The log reads the device has been sent (in either of its forms).
std::size_t logReads(const tools::devsim::Device& dev) {
  return dev.Requests(proto::packet::cmd::VL2_CMD_GET_LOG).size() +
         dev.Requests(proto::packet::cmd::VL2_CMD_GET_LOG_EXT).size();
}

CommandRequest getLogFor(std::uint32_t id) {
  qnex::event::GetLogRequest getLog;
  getLog.set_deviceid(id);
  getLog.set_maxnumoflog(1);
  return Wrap(getLog);
}

// Commands for live devices only, each answered at once and as the device
// answers it: a GetLog, a time.GetConfig and a LockMulti for both.
void expectLiveAnswered(MasterDouble& master, std::uint32_t a, std::uint32_t b, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    qnex::time::GetConfigRequest timeConfig;
    timeConfig.set_deviceid(b);
    struct Case {
      std::string name;
      CommandRequest cmd;
      std::function<bool(const CommandResponse&)> ok;
    };
    const std::vector<Case> cases = {
        {"GetLog", getLogFor(a),
         [](const CommandResponse& r) {
           qnex::event::GetLogResponse out;
           return ResponseOf(r, &out);
         }},
        {"time.GetConfig", Wrap(timeConfig),
         [](const CommandResponse& r) {
           qnex::time::GetConfigResponse out;
           return ResponseOf(r, &out);
         }},
        {"LockMulti", Wrap(qnex::device::LockMultiRequest(), {a, b}),
         [](const CommandResponse& r) {
           qnex::device::LockMultiResponse out;
           return ResponseOf(r, &out);
         }},
    };
    for (const auto& c : cases) {
      const auto asked = std::chrono::steady_clock::now();
      auto reply = master.Call(c.cmd, 30s);
      const auto waited = since(asked);
      ASSERT_TRUE(reply) << c.name;
      EXPECT_TRUE(c.ok(*reply)) << c.name << ": " << reply->ShortDebugString();
      EXPECT_LT(waited, 1s) << c.name;
    }
  }
}

// Silent devices whose lines are full (4 commands running for each, 32
// waiting), named by single-device commands alone or with multi-device ones
// (each naming a silent device and a live one): commands for live devices
// are answered at once and none is refused, however many commands wait for
// the silent devices. A silent device holds one thread once its commands
// have taken their time-out, and its further commands still wait for it:
// the 37th is refused for its line alone.
TEST(MasterSilentDevicesTest, CommandsForLiveDevicesWaitForNoSilentDevice) {
  constexpr int kTimeoutMs = 2000;
  constexpr std::uint32_t kSilent = 8;
  struct Shape {
    std::string name;
    std::uint32_t single;
    std::uint32_t multi;
  };
  for (const auto& shape : std::vector<Shape>{{"single only", 36, 0}, {"single and multi", 30, 6}}) {
    SCOPED_TRACE(shape.name);
    TimedLink link(kTimeoutMs);
    auto& master = link.master;
    auto& gw = link.gw;
    ASSERT_TRUE(master.WaitSession());
    std::vector<std::unique_ptr<tools::devsim::Device>> silent;
    std::vector<tools::devsim::Device*> all;
    for (std::uint32_t i = 0; i < kSilent; ++i) {
      silent.push_back(ConnectDevice(gw, 8101 + i));
      all.push_back(silent.back().get());
    }
    auto liveA = ConnectDevice(gw, 8201);
    auto liveB = ConnectDevice(gw, 8202);
    auto partner = ConnectDevice(gw, 8203);
    all.insert(all.end(), {liveA.get(), liveB.get(), partner.get()});
    for (auto* dev : all) ASSERT_TRUE(WaitConnected(gw, {dev}));
    const int idle = threadsOf(gw.Pid());
    for (auto& dev : silent) dev->SetSilent(true);

    std::uint32_t reqID = 50000;
    std::vector<std::uint32_t> sent;
    for (std::uint32_t i = 0; i < kSilent; ++i) {
      const std::uint32_t id = 8101 + i;
      auto single = getLogFor(id);
      auto multi = Wrap(qnex::device::LockMultiRequest(), {id, 8203});
      for (std::uint32_t n = 0; n < shape.single + shape.multi; ++n) {
        auto& cmd = n < shape.single ? single : multi;
        cmd.set_requestid(++reqID);
        ASSERT_TRUE(master.Send(cmd));
        sent.push_back(reqID);
      }
    }
    // Every silent device has its four first commands.
    for (auto& dev : silent) {
      ASSERT_TRUE(dev->WaitForCount([](const auto&) { return true; }, 4, 10s)) << dev->ID();
    }
    std::printf("%s: gateway threads idle %d, with %u silent devices' lines full %d\n", shape.name.c_str(), idle,
                kSilent, threadsOf(gw.Pid()));
    expectLiveAnswered(master, 8201, 8202, 3);
    // A silent device still holds up the commands that name it, within its
    // line's bound: the 37th is refused for its line alone.
    auto over = getLogFor(8101);
    auto reply = master.Call(over, 10s);
    ASSERT_TRUE(reply);
    auto e = ErrorOf(*reply);
    ASSERT_TRUE(e) << reply->ShortDebugString();
    EXPECT_EQ(e->msg(), "Cannot handle the command: device 8101 is busy (more than 32 commands wait for it)");

    // After the first time-out the silent devices hold one place each.
    std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs + 500));
    expectLiveAnswered(master, 8201, 8202, 2);
    std::printf("%s: gateway threads after the silent devices' first time-out %d\n", shape.name.c_str(),
                threadsOf(gw.Pid()));

    // Nothing else was refused (a silent device's line holds 36).
    std::size_t busy = 0;
    for (const auto& r : master.Replies()) {
      const auto got = ErrorOf(r);
      if (!got) continue;
      EXPECT_EQ(got->msg().find(kPoolFull), std::string::npos) << r.ShortDebugString();
      if (got->msg().find("is busy") != std::string::npos) ++busy;
    }
    EXPECT_EQ(busy, 1u) << "the 37th command for the silent device alone";
  }
}

// Connects to an address that never answers hold up only commands that name
// no device, within their own bound: commands for live devices sent after
// 300 of them are answered at once, none refused. Past the bound of their
// class, Connects alone are refused.
TEST(MasterSilentDevicesTest, ConnectsToAnAddressThatNeverAnswersHoldUpNoDeviceCommand) {
  constexpr int kTimeoutMs = 3000;
  TimedLink link(kTimeoutMs);
  auto& master = link.master;
  auto& gw = link.gw;
  ASSERT_TRUE(master.WaitSession());
  auto liveA = ConnectDevice(gw, 8301);
  auto liveB = ConnectDevice(gw, 8302);
  ASSERT_TRUE(WaitConnected(gw, {liveA.get(), liveB.get()}));
  MuteListener mute;
  ASSERT_NE(mute.Port(), 0);

  qnex::connect::ConnectRequest connect;
  connect.mutable_connectinfo()->set_ipaddr("127.0.0.1");
  connect.mutable_connectinfo()->set_port(mute.Port());
  auto cmd = Wrap(connect);
  constexpr std::uint32_t kConnects = 300;
  for (std::uint32_t i = 0; i < kConnects; ++i) {
    cmd.set_requestid(70000 + i);
    ASSERT_TRUE(master.Send(cmd));
  }
  // Those past their class's bound are refused at once.
  EXPECT_TRUE(master.WaitReply(70000 + kConnects - 1, 5s)) << "the last Connect is refused at once";
  // The gateway's own lists and settings wait for none of them, and are
  // refused by none.
  for (int round = 0; round < 3; ++round) {
    const auto asked = std::chrono::steady_clock::now();
    auto list = master.Call(Wrap(qnex::connect::GetDeviceListRequest()), 10s);
    const auto waited = since(asked);
    ASSERT_TRUE(list);
    qnex::connect::GetDeviceListResponse devices;
    ASSERT_TRUE(ResponseOf(*list, &devices)) << list->ShortDebugString();
    EXPECT_EQ(devices.deviceinfos_size(), 2);
    auto filter = master.Call(Wrap(qnex::connect::GetAcceptFilterRequest()), 10s);
    ASSERT_TRUE(filter);
    qnex::connect::GetAcceptFilterResponse accepted;
    EXPECT_TRUE(ResponseOf(*filter, &accepted)) << filter->ShortDebugString();
    std::printf("GetDeviceList after %u Connects to an address that never answers: answered in %lld ms\n", kConnects,
                static_cast<long long>(waited.count()));
    EXPECT_LT(waited, 1s);
  }
  expectLiveAnswered(master, 8301, 8302, 3);
  for (const auto& r : master.Replies()) {
    if (r.requestid() >= 70000 && r.requestid() < 70000 + kConnects) continue;
    EXPECT_FALSE(ErrorOf(r)) << r.ShortDebugString();
  }
  std::size_t refused = 0;
  for (const auto& r : master.Replies()) {
    const auto e = ErrorOf(r);
    if (e && e->msg().find(kPoolFull) != std::string::npos) ++refused;
  }
  std::printf("Connects refused at once: %zu of %u\n", refused, kConnects);
  EXPECT_GT(refused, 0u);
  EXPECT_LE(refused, kConnects - 16 - 256) << "16 run and 256 wait";
}

// Samples the process's threads every few milliseconds while it lives; the
// most seen.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid) : pid_(pid), most_(threadsOf(pid)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const int now = threadsOf(pid_);
        for (int m = most_.load(); now > m && !most_.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~ThreadSampler() {
    stop_ = true;
    thread_.join();
  }
  int Most() const { return most_; }

 private:
  const pid_t pid_;
  std::atomic<int> most_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Commands for devices that are not connected wait for nothing: a burst of
// them is answered (NotFound) without a thread for any of them.
TEST(MasterCommandThreadsTest, ABurstOfCommandsForDevicesNotConnectedStartsNoThread) {
  Linked link;
  auto& master = link.master;
  ASSERT_TRUE(master.WaitSession());
  // The session's threads are all there once its first command is answered.
  ASSERT_TRUE(master.Call(getLogFor(29999)));
  std::this_thread::sleep_for(200ms);
  const int start = threadsOf(link.gw.Pid());
  constexpr std::uint32_t kCommands = 20000;
  constexpr std::uint32_t kDevices = 500;
  {
    ThreadSampler sampler(link.gw.Pid());
    const auto sentAt = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < kCommands; ++i) {
      auto cmd = getLogFor(30000 + i % kDevices);
      cmd.set_requestid(100000 + i);
      ASSERT_TRUE(master.Send(cmd));
    }
    auto last = master.WaitReply(100000 + kCommands - 1, 120s);
    ASSERT_TRUE(last);
    const auto took = since(sentAt);
    std::this_thread::sleep_for(100ms);
    std::printf("%u commands for %u devices not connected: answered in %lld ms; gateway threads %d before, at most %d\n",
                kCommands, kDevices, static_cast<long long>(took.count()), start, sampler.Most());
    EXPECT_LE(sampler.Most(), start + 4);
  }
  const auto replies = master.Replies();
  std::size_t notFound = 0;
  for (const auto& r : replies) {
    if (r.requestid() < 100000) continue;
    const auto e = ErrorOf(r);
    ASSERT_TRUE(e) << r.ShortDebugString();
    if (e->msg().find("NotFound") != std::string::npos) ++notFound;
  }
  EXPECT_EQ(notFound, kCommands);
}

// A session that ends while thousands of commands wait for silent devices
// drops them where they wait: no thread starts for them, and one line says
// how many were dropped. The next session is served as usual.
TEST(MasterCommandThreadsTest, ASessionsEndWithThousandsOfCommandsWaitingStartsNoThreadAndLogsOneLine) {
  constexpr int kTimeoutMs = 30000;
  constexpr std::uint32_t kSilent = 100;
  TimedLink link(kTimeoutMs);
  auto& master = link.master;
  auto& gw = link.gw;
  ASSERT_TRUE(master.WaitSession());
  std::vector<std::unique_ptr<tools::devsim::Device>> silent;
  for (std::uint32_t i = 0; i < kSilent; ++i) silent.push_back(ConnectDevice(gw, 8501 + i));
  for (auto& dev : silent) ASSERT_TRUE(WaitConnected(gw, {dev.get()}, 30s));
  for (auto& dev : silent) dev->SetSilent(true);
  std::uint32_t reqID = 110000;
  for (auto& dev : silent) {
    auto cmd = getLogFor(dev->ID());
    for (int n = 0; n < 36; ++n) {
      cmd.set_requestid(++reqID);
      ASSERT_TRUE(master.Send(cmd));
    }
  }
  for (auto& dev : silent) {
    ASSERT_TRUE(dev->WaitForCount([](const auto&) { return true; }, 4, 20s)) << dev->ID();
  }
  std::this_thread::sleep_for(300ms);
  std::vector<std::size_t> asked;
  for (auto& dev : silent) asked.push_back(logReads(*dev));
  const int before = threadsOf(gw.Pid());
  {
    ThreadSampler sampler(gw.Pid());
    master.EndCommandStream();
    ASSERT_TRUE(gw.WaitForLog("The session has ended: ", 10s));
    // The commands that ran end with their session; their threads go idle.
    std::this_thread::sleep_for(3s);
    std::printf("Session ended with %u commands waiting: gateway threads %d before, at most %d after\n",
                kSilent * 32, before, sampler.Most());
    EXPECT_LE(sampler.Most(), before + 10);
  }
  const auto log = gw.Log();
  std::size_t lines = 0;
  for (auto at = log.find("The session has ended: "); at != std::string::npos;
       at = log.find("The session has ended: ", at + 1)) {
    ++lines;
    const auto want = fmt::format("The session has ended: {} waiting commands are dropped", kSilent * 32);
    EXPECT_EQ(log.compare(at, want.size(), want), 0) << log.substr(at, 80);
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(log.find("the command is dropped"), std::string::npos);
  for (std::size_t i = 0; i < silent.size(); ++i) {
    EXPECT_EQ(logReads(*silent[i]), asked[i])
        << "a dropped command reached device " << silent[i]->ID();
  }

  ASSERT_TRUE(master.WaitSession(2, 40s));
  auto reply = master.Call(Wrap(qnex::connect::GetDeviceListRequest()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->response().type_url(), "velorin.sdk/qnex.connect.GetDeviceListResponse");
}

// A multi-device command that names one device, whose line is full, is
// answered in the multi form, as the RPC form and a command naming several
// devices are: the counts and the device's entry.
TEST(MasterSilentDevicesTest, AOneDeviceMultiCommandForAFullLineIsAnsweredInTheMultiForm) {
  constexpr int kTimeoutMs = 10000;
  TimedLink link(kTimeoutMs);
  auto& master = link.master;
  auto& gw = link.gw;
  ASSERT_TRUE(master.WaitSession());
  auto silent = ConnectDevice(gw, 8401);
  auto live = ConnectDevice(gw, 8402);
  ASSERT_TRUE(WaitConnected(gw, {silent.get(), live.get()}));
  silent->SetSilent(true);
  auto fill = getLogFor(8401);
  for (std::uint32_t i = 0; i < 36; ++i) {
    fill.set_requestid(80000 + i);
    ASSERT_TRUE(master.Send(fill));
  }
  ASSERT_TRUE(silent->WaitForCount([](const auto&) { return true; }, 4, 10s));

  for (const auto& ids : std::vector<std::vector<std::uint32_t>>{{8401}, {8401, 8401}}) {
    SCOPED_TRACE(ids.size());
    const auto asked = std::chrono::steady_clock::now();
    auto reply = master.Call(Wrap(qnex::device::LockMultiRequest(), ids), 30s);
    ASSERT_TRUE(reply);
    EXPECT_LT(since(asked), std::chrono::milliseconds(kTimeoutMs));
    auto e = ErrorOf(*reply);
    ASSERT_TRUE(e) << reply->ShortDebugString();
    EXPECT_EQ(e->code(), 13);
    EXPECT_EQ(e->msg(), "Cannot lock: rpc error: code = Internal desc = 0 successes, 1 failures");
    ASSERT_EQ(e->deviceerrors_size(), 1);
    EXPECT_EQ(e->deviceerrors(0).ShortDebugString(),
              "deviceID: 8401 code: 8 msg: \"Cannot handle the command: device 8401 is busy (more than 32 commands "
              "wait for it)\"");
  }
  // With room, the one-device command is the RPC form's call.
  auto reply = master.Call(Wrap(qnex::device::LockMultiRequest(), {8402}), 10s);
  ASSERT_TRUE(reply);
  qnex::device::LockMultiResponse locked;
  EXPECT_TRUE(ResponseOf(*reply, &locked)) << reply->ShortDebugString();
  EXPECT_TRUE(live->State().Locked());
  EXPECT_EQ(silent->Requests(tools::devsim::cmd::kLockDevice).size(), 0u);
}

}  // namespace
}  // namespace relvane::test
