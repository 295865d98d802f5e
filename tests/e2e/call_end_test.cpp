// A call's waits end with the call, end to end: the real gateway, simulated
// devices that never answer, and clients (or a master) that stop waiting.
// What the call held (its request bytes, its device's places, its thread)
// goes back at once, and calls for other devices never wait behind it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "proto/packet/cmd/cmd.h"
#include "service/device/device.grpc.pb.h"
#include "service/event/event.grpc.pb.h"
#include "service/time/time.grpc.pb.h"
#include "tests/support/devices.h"
#include "tests/support/master.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace cmd = proto::packet::cmd;
namespace devsim = tools::devsim;

constexpr std::int64_t KiB = 1024;

std::string Seconds(Clock::duration d) { return fmt::format("{:.3f} s", std::chrono::duration<double>(d).count()); }

std::unique_ptr<devsim::Device> BigPacketDevice(const Gateway& gw, std::uint32_t id) {
  auto o = DeviceOptions(gw, id);
  o.handshake.MaxPacketSize = 65536;
  auto d = std::make_unique<devsim::Device>(o);
  if (!d->Connect("127.0.0.1", gw.DevicePort()) || !d->WaitHandshake(10s)) return nullptr;
  return d;
}

// With a request budget of 1 MiB, an upload of 256 KiB (counted twice) to a
// device that never answers holds half of it; an upload of 520 KiB, counted
// at more than the whole budget, runs only when nothing else is held. So
// the second is refused while the first waits, and answered as soon as the
// first has ended: when its client's deadline passes or its client cancels,
// not at the device's 30 s upgrade time-out. Single and multi-device calls
// alike; a call with a 1 s deadline has returned, its bytes given back,
// within 1.1 s.
TEST(CallEndTest, AnUploadWhoseCallEndsGivesItsBytesBackAtOnce) {
  GatewayOptions opts;
  opts.config_patch = {{"rpc_server", {{"max_request_bytes", 1024 * KiB}}},
                       {"timeout", {{"upgrade_cmd", 30000}}}};
  Gateway gw(opts);
  gw.Start();
  AllowAll(gw);
  auto silent = BigPacketDevice(gw, 6101);
  auto live = BigPacketDevice(gw, 6102);
  ASSERT_TRUE(silent && live);
  ASSERT_TRUE(WaitConnected(gw, {silent.get(), live.get()}));
  silent->SetFault(cmd::VL2_CMD_UPDATE_FIRMWARE, devsim::Fault{.noReply = true});
  auto stub = qnex::device::Device::NewStub(gw.Channel());

  const auto bigUpload = [&](std::chrono::milliseconds deadline) {
    qnex::device::UpgradeFirmwareRequest req;
    req.set_deviceid(6102);
    req.mutable_firmwaredata()->assign(520 * KiB, 'b');
    qnex::device::UpgradeFirmwareResponse resp;
    auto ctx = Ctx(deadline);
    return stub->UpgradeFirmware(ctx.get(), req, &resp);
  };

  struct Case {
    const char* name;
    bool multi;
    bool cancel;
    std::chrono::milliseconds end;
  };
  const Case cases[] = {
      {"deadline 2 s", false, false, 2s},
      {"cancel at 2 s", false, true, 2s},
      {"deadline 1 s", false, false, 1s},
      {"one device of a multi-device call, deadline 2 s", true, false, 2s},
      {"one device of a multi-device call, cancel at 2 s", true, true, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto uploadsBefore = silent->Requests(cmd::VL2_CMD_UPDATE_FIRMWARE).size();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + (c.cancel ? 60s : c.end));
    const auto begun = Clock::now();
    auto call = std::async(std::launch::async, [&] {
      const std::string image(256 * KiB, 'a');
      if (c.multi) {
        qnex::device::UpgradeFirmwareMultiRequest req;
        req.add_deviceids(6101);
        req.set_firmwaredata(image);
        qnex::device::UpgradeFirmwareMultiResponse resp;
        return stub->UpgradeFirmwareMulti(&ctx, req, &resp);
      }
      qnex::device::UpgradeFirmwareRequest req;
      req.set_deviceid(6101);
      req.set_firmwaredata(image);
      qnex::device::UpgradeFirmwareResponse resp;
      return stub->UpgradeFirmware(&ctx, req, &resp);
    });
    ASSERT_TRUE(Eventually([&] { return silent->Requests(cmd::VL2_CMD_UPDATE_FIRMWARE).size() > uploadsBefore; }));
    // The waiting upload holds its bytes: the large one does not fit.
    auto refused = bigUpload(5s);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();
    if (c.cancel) {
      std::this_thread::sleep_until(begun + c.end);
      ctx.TryCancel();
    }
    auto st = call.get();
    const auto ended = Clock::now();
    EXPECT_EQ(st.error_code(), c.cancel ? grpc::StatusCode::CANCELLED : grpc::StatusCode::DEADLINE_EXCEEDED)
        << st.error_message();
    if (!c.cancel) {
      EXPECT_LT(ended - begun, c.end + 100ms) << Seconds(ended - begun);
    }
    // Its bytes are back once its implementation has returned: the large
    // upload is taken (it may reach the gateway a moment before the call's
    // end does, and is then tried again).
    grpc::Status next;
    Clock::time_point admitted;
    do {
      admitted = Clock::now();
      next = bigUpload(10s);
      if (next.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) break;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() - ended < 1s);
    EXPECT_TRUE(next.ok()) << next.error_code() << " " << next.error_message();
    EXPECT_LT(admitted - ended, 1s) << Seconds(admitted - ended);
    if (!c.cancel) {
      EXPECT_LT(admitted - begun, c.end + 100ms) << "the call's work ran on past its end";
    }
    std::printf("%s: ended after %s; a large upload was taken %s later\n", c.name, Seconds(ended - begun).c_str(),
                Seconds(admitted - ended).c_str());
    EXPECT_EQ(silent->Requests(cmd::VL2_CMD_UPDATE_FIRMWARE).size(), uploadsBefore + 1) << "sent once, never again";
  }
}

// A master's upload commands for a device that never answers them end with
// the master's session: once the command stream ends, the device's places
// go back at once, and a command for it in the next session is answered at
// once, not after the 30 s upgrade time-out of the commands before it.
TEST(CallEndTest, AMastersCommandsEndWithItsSession) {
  MasterCerts certs = MasterCerts::Make();
  MasterDouble master(certs);
  auto gw = StartUnder(certs, master.Address(), {}, {{"timeout", {{"upgrade_cmd", 30000}}}});
  AllowAll(*gw);
  ASSERT_TRUE(master.WaitSession());
  auto dev = BigPacketDevice(*gw, 6201);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(WaitConnected(*gw, {dev.get()}));
  dev->SetFault(cmd::VL2_CMD_UPDATE_FIRMWARE, devsim::Fault{.noReply = true});
  qnex::device::UpgradeFirmwareRequest up;
  up.set_deviceid(6201);
  up.mutable_firmwaredata()->assign(256 * KiB, 'a');
  auto wrapped = Wrap(up);
  // Four at once: every running place of the device.
  for (std::uint32_t i = 0; i < 4; ++i) {
    wrapped.set_requestid(71000 + i);
    ASSERT_TRUE(master.Send(wrapped));
  }
  ASSERT_TRUE(dev->WaitForCount([](const devsim::Request& r) { return r.Command() == cmd::VL2_CMD_UPDATE_FIRMWARE; },
                                4, 10s));
  master.EndCommandStream();
  ASSERT_TRUE(master.WaitSession(2, 30s));
  qnex::event::GetLogRequest getLog;
  getLog.set_deviceid(6201);
  getLog.set_maxnumoflog(1);
  const auto asked = Clock::now();
  auto reply = master.Call(Wrap(getLog), 40s);
  const auto waited = Clock::now() - asked;
  ASSERT_TRUE(reply);
  qnex::event::GetLogResponse logs;
  EXPECT_TRUE(ResponseOf(*reply, &logs)) << reply->ShortDebugString();
  EXPECT_LT(waited, 1s) << "answered after " << Seconds(waited);
  EXPECT_EQ(dev->Requests(cmd::VL2_CMD_UPDATE_FIRMWARE).size(), 4u);
}

// A multi-device command whose devices' work tells nobody when it is done
// (turning monitoring on collects a reply in fragments) ends each device as
// it has its result, not in the table's order: four such commands for a
// silent device with the lower id and a live one give the live device's
// places back at once, and a command for the live device alone is answered
// within 1 s, not after the silent device's time-out.
TEST(CallEndTest, EachDeviceOfAMastersCommandEndsOnItsOwnResult) {
  MasterCerts certs = MasterCerts::Make();
  MasterDouble master(certs);
  auto gw = StartUnder(certs, master.Address(), {}, {{"timeout", {{"cmd", 3000}, {"long_cmd", 3000}}}});
  AllowAll(*gw);
  ASSERT_TRUE(master.WaitSession());
  auto silent = ConnectDevice(*gw, 3001);
  auto live = ConnectDevice(*gw, 3002);
  ASSERT_TRUE(WaitConnected(*gw, {silent.get(), live.get()}));
  silent->SetSilent(true);
  auto enable = Wrap(qnex::event::EnableMonitoringMultiRequest(), {3001, 3002});
  for (std::uint32_t i = 0; i < 4; ++i) {
    enable.set_requestid(72000 + i);
    ASSERT_TRUE(master.Send(enable));
  }
  ASSERT_TRUE(live->WaitForCount([](const devsim::Request& r) { return r.Command() == cmd::VL2_CMD_START_LOG_MON; },
                                 4, 3s));
  qnex::event::GetLogRequest getLog;
  getLog.set_deviceid(3002);
  getLog.set_maxnumoflog(1);
  const auto asked = Clock::now();
  auto reply = master.Call(Wrap(getLog), 20s);
  const auto waited = Clock::now() - asked;
  ASSERT_TRUE(reply);
  qnex::event::GetLogResponse logs;
  EXPECT_TRUE(ResponseOf(*reply, &logs)) << reply->ShortDebugString();
  EXPECT_LT(waited, 1s) << "answered after " << Seconds(waited);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(master.WaitReply(72000 + i, 20s)) << i;
}

// Thread starts that fail for a spell leave no backlog: beside a call over
// 100 slow devices (4 s a reply) that holds the threads it has, a call over
// three quick devices is answered within 5 s while no thread can be started
// (its own thread runs its work), and again once threads can be started.
TEST(CallEndTest, AThreadShortageLeavesNoBacklog) {
  TempDir dir;
  const std::string noThreads = dir.File("no-threads");
  GatewayOptions opts;
  opts.config_patch = {{"timeout", {{"cmd", 10000}, {"long_cmd", 10000}}}};
  opts.env = {{"RELVANE_FAIL_THREAD_STARTS", noThreads}};
  Gateway gw(opts);
  gw.Start();
  AllowAll(gw);
  constexpr std::uint32_t kSlowFirst = 9001, kSlow = 100;
  std::vector<std::unique_ptr<devsim::Device>> slow;
  for (std::uint32_t id = kSlowFirst; id < kSlowFirst + kSlow; ++id) {
    auto o = DeviceOptions(gw, id);
    o.replyDelay = 4s;
    slow.push_back(std::make_unique<devsim::Device>(o));
    ASSERT_TRUE(slow.back()->Connect("127.0.0.1", gw.DevicePort()));
  }
  std::vector<std::unique_ptr<devsim::Device>> quick;
  for (std::uint32_t id : {9501u, 9502u, 9503u}) quick.push_back(ConnectDevice(gw, id));
  for (auto& d : slow) ASSERT_TRUE(d->WaitHandshake(20s));
  for (auto& d : slow) ASSERT_TRUE(WaitConnected(gw, {d.get()}, 20s));
  for (auto& d : quick) ASSERT_TRUE(WaitConnected(gw, {d.get()}));
  auto time = qnex::time::Time::NewStub(gw.Channel());
  const auto setZone = [&](std::uint32_t first, std::uint32_t count, std::int32_t zone,
                           std::chrono::milliseconds deadline) {
    qnex::time::SetConfigMultiRequest req;
    for (std::uint32_t id = first; id < first + count; ++id) req.add_deviceids(id);
    req.mutable_config()->set_timezone(zone);
    qnex::time::SetConfigMultiResponse resp;
    auto ctx = Ctx(deadline);
    return time->SetConfigMulti(ctx.get(), req, &resp);
  };
  auto slowCall = std::async(std::launch::async, [&] { return setZone(kSlowFirst, kSlow, 600, 120s); });
  // Its lanes have their threads, each waiting for a slow device.
  std::this_thread::sleep_for(1s);
  { std::ofstream(noThreads) << "1"; }
  for (const bool spell : {true, false}) {
    SCOPED_TRACE(spell ? "while no thread can be started" : "once threads can be started again");
    const auto begun = Clock::now();
    auto st = setZone(9501, 3, spell ? 1200 : 1800, 5s);
    const auto took = Clock::now() - begun;
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message() << " after " << Seconds(took);
    std::printf("A call over three quick devices %s: answered in %s\n", spell ? "during the spell" : "after it",
                Seconds(took).c_str());
    std::filesystem::remove(noThreads);
  }
  auto slowSt = slowCall.get();
  EXPECT_TRUE(slowSt.ok()) << slowSt.error_message();
  EXPECT_TRUE(gw.Running());
}

}  // namespace
}  // namespace relvane::test
