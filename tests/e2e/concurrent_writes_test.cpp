// Writes under concurrency, end to end: simulated devices that answer late,
// calls on one device and on many at once, of one record kind and of
// several. Every call ends within its time-out, a slow device holds up only
// the calls that name it (and, on itself, writes of the same record), and no
// read-modify-write, reset or registry replace loses a write that answered
// OK.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proto/command/config/data/records.h"
#include "proto/command/config/data/settings.h"
#include "proto/packet/cmd/cmd.h"
#include "service/connect/connect.grpc.pb.h"
#include "service/device/device.grpc.pb.h"
#include "service/finger/finger.grpc.pb.h"
#include "service/network/network.grpc.pb.h"
#include "service/rs485/rs485.grpc.pb.h"
#include "service/system/system.grpc.pb.h"
#include "service/time/time.grpc.pb.h"
#include "service/user/user.grpc.pb.h"
#include "tests/support/devices.h"
#include "tests/support/service_test.h"
#include "tools/devsim/state.h"
#include "tools/devsim/user.h"
#include "util/record/record.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tools::devsim::ConfigSpace;
using tools::devsim::Device;
using tools::devsim::Fault;
namespace cmd = proto::packet::cmd;
namespace data = proto::command::config::data;

constexpr std::uint32_t kSystemMask = 0x2;
constexpr std::uint32_t kIPMask = 0x4;

// How long a call took.
template <typename F>
std::pair<grpc::Status, Clock::duration> Timed(F f) {
  const auto start = Clock::now();
  auto st = f();
  return {st, Clock::now() - start};
}

std::string Seconds(Clock::duration d) {
  return fmt::format("{:.2f} s", std::chrono::duration<double>(d).count());
}

// What each call must end within, whatever else runs: far below the
// time-outs that a wedged call would run into, far above what a loaded
// machine adds to a call that waits for nothing.
constexpr auto kPrompt = 2s;

class ConcurrentWritesTest : public ::testing::Test {
 protected:
  // Long enough for a device that answers 4 s late: its calls succeed.
  void StartGateway() {
    GatewayOptions options;
    options.config_patch = {{"timeout", {{"cmd", 6000}, {"long_cmd", 6000}}}};
    gw = std::make_unique<Gateway>(options);
    gw->Start();
    AllowAll(*gw);
    auto channel = gw->Channel();
    finger = qnex::finger::Finger::NewStub(channel);
    time = qnex::time::Time::NewStub(channel);
    system = qnex::system::System::NewStub(channel);
    user = qnex::user::User::NewStub(channel);
    connect = qnex::connect::Connect::NewStub(channel);
    network = qnex::network::Network::NewStub(channel);
    device = qnex::device::Device::NewStub(channel);
    rs485 = qnex::rs485::RS485::NewStub(channel);
  }

  // Devices first..last, all connected.
  void ConnectDevices(std::uint32_t first, std::uint32_t last) {
    for (std::uint32_t id = first; id <= last; ++id) {
      devs[id] = ConnectDevice(*gw, id);
      ASSERT_TRUE(devs[id]);
    }
    for (std::uint32_t id = first; id <= last; ++id) ASSERT_TRUE(WaitConnected(*gw, {devs[id].get()}));
  }

  grpc::Status SetFinger(std::uint32_t id, int scanTimeout) {
    qnex::finger::SetConfigRequest req;
    req.set_deviceid(id);
    req.mutable_config()->set_scantimeout(scanTimeout);
    return Call(*finger, &qnex::finger::Finger::Stub::SetConfig, req);
  }
  grpc::Status SetFingerMulti(const std::vector<std::uint32_t>& ids, int scanTimeout) {
    qnex::finger::SetConfigMultiRequest req;
    for (auto id : ids) req.add_deviceids(id);
    req.mutable_config()->set_scantimeout(scanTimeout);
    return Call(*finger, &qnex::finger::Finger::Stub::SetConfigMulti, req);
  }
  grpc::Status SetTimeZone(std::uint32_t id, std::int32_t zone) {
    qnex::time::SetConfigRequest req;
    req.set_deviceid(id);
    req.mutable_config()->set_timezone(zone);
    return Call(*time, &qnex::time::Time::Stub::SetConfig, req);
  }
  grpc::Status SetTimeZoneMulti(const std::vector<std::uint32_t>& ids, std::int32_t zone) {
    qnex::time::SetConfigMultiRequest req;
    for (auto id : ids) req.add_deviceids(id);
    req.mutable_config()->set_timezone(zone);
    return Call(*time, &qnex::time::Time::Stub::SetConfigMulti, req);
  }
  std::int32_t StoredTimeZone(std::uint32_t id) {
    auto rec = util::record::Decode<data::VL2SystemConfig>(*devs[id]->State().Config(ConfigSpace::kNormal, kSystemMask));
    EXPECT_TRUE(rec);
    return rec ? rec->TimeZone : 0;
  }
  grpc::Status DeleteAllUsers(std::uint32_t id) {
    qnex::user::DeleteAllRequest req;
    req.set_deviceid(id);
    return Call(*user, &qnex::user::User::Stub::DeleteAll, req);
  }
  grpc::Status Enroll(std::uint32_t id, const std::string& userID) {
    qnex::user::EnrollRequest req;
    req.set_deviceid(id);
    auto* u = req.add_users();
    u->mutable_hdr()->set_id(userID);
    u->set_name(userID);
    return Call(*user, &qnex::user::User::Stub::Enroll, req);
  }
  qnex::user::SetCardRequest Card(std::uint32_t id, const std::string& userID, const std::string& card) {
    qnex::user::SetCardRequest req;
    req.set_deviceid(id);
    auto* uc = req.add_usercards();
    uc->set_userid(userID);
    uc->add_cards()->set_data(card);
    return req;
  }
  std::shared_ptr<tools::devsim::UserStore> Users(std::uint32_t id) {
    return devs[id]->State().Slot<tools::devsim::UserStore>();
  }

  std::unique_ptr<Gateway> gw;
  std::map<std::uint32_t, std::unique_ptr<Device>> devs;
  std::unique_ptr<qnex::finger::Finger::Stub> finger;
  std::unique_ptr<qnex::time::Time::Stub> time;
  std::unique_ptr<qnex::system::System::Stub> system;
  std::unique_ptr<qnex::user::User::Stub> user;
  std::unique_ptr<qnex::connect::Connect::Stub> connect;
  std::unique_ptr<qnex::network::Network::Stub> network;
  std::unique_ptr<qnex::device::Device::Stub> device;
  std::unique_ptr<qnex::rs485::RS485::Stub> rs485;
};

std::vector<std::uint32_t> Range(std::uint32_t first, std::uint32_t last, std::uint32_t skip = 0) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = first; id <= last; ++id)
    if (id != skip) ids.push_back(id);
  return ids;
}

// A slow device's fingerprint write, then a fingerprint write on it and 64
// others, then a time-zone write on the 64 fast ones: the sequence that used
// to stop every record write of the gateway for good. Every call ends, the
// time-zone write does not wait for the slow device at all, and writes
// afterwards answer at once.
TEST_F(ConcurrentWritesTest, ASlowDeviceAmongManyWedgesNothing) {
  StartGateway();
  ConnectDevices(1, 65);
  devs[63]->SetFault(cmd::VL2_CMD_GET_CONFIG, Fault{.delay = 4s});

  auto single = std::async(std::launch::async, [&] { return Timed([&] { return SetFinger(63, 5); }); });
  std::this_thread::sleep_for(500ms);
  auto fingers = std::async(std::launch::async, [&] { return Timed([&] { return SetFingerMulti(Range(1, 65), 6); }); });
  std::this_thread::sleep_for(500ms);
  auto [timeSt, timeTook] = Timed([&] { return SetTimeZoneMulti(Range(1, 65, 63), 3600); });
  EXPECT_TRUE(timeSt.ok()) << timeSt.error_message();
  EXPECT_LT(timeTook, kPrompt) << "the time-zone write names no slow device: " << Seconds(timeTook);
  for (auto id : Range(1, 65, 63)) EXPECT_EQ(StoredTimeZone(id), 3600) << id;

  ASSERT_EQ(single.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(fingers.wait_for(30s), std::future_status::ready);
  auto [singleSt, singleTook] = single.get();
  auto [fingersSt, fingersTook] = fingers.get();
  EXPECT_TRUE(singleSt.ok()) << singleSt.error_message();
  EXPECT_TRUE(fingersSt.ok()) << fingersSt.error_message();

  // Nothing is left held: writes of every kind answer at once.
  devs[63]->ClearFaults();
  for (auto [name, call] : std::vector<std::pair<std::string, std::function<grpc::Status()>>>{
           {"Finger.SetConfig(5)", [&] { return SetFinger(5, 7); }},
           {"Time.SetConfig(64)", [&] { return SetTimeZone(64, 7200); }},
           {"User.DeleteAll(10)", [&] { return DeleteAllUsers(10); }},
           {"Finger.SetConfig(63)", [&] { return SetFinger(63, 8); }}}) {
    auto [st, took] = Timed(call);
    EXPECT_TRUE(st.ok()) << name << ": " << st.error_message();
    EXPECT_LT(took, kPrompt) << name << ": " << Seconds(took);
  }
}

// A slow write holds up neither a write of another device nor one of
// another record kind on the same device; a device of the same Multi call
// that is done is free for the next writer while the call still waits.
TEST_F(ConcurrentWritesTest, ASlowWriteDelaysOnlyItsDeviceAndKind) {
  StartGateway();
  ConnectDevices(63, 64);
  devs[128] = ConnectDevice(*gw, 128);
  ASSERT_TRUE(WaitConnected(*gw, {devs[128].get()}));
  devs[63]->SetFault(cmd::VL2_CMD_GET_CONFIG, Fault{.delay = 4s});

  auto multi = std::async(std::launch::async, [&] { return SetFingerMulti({63, 64}, 9); });
  // Device 64's part of the call is done once it received its write.
  ASSERT_TRUE(devs[64]->WaitForCommand(cmd::VL2_CMD_SET_CONFIG, 5s));
  ASSERT_TRUE(devs[63]->WaitForCommand(cmd::VL2_CMD_GET_CONFIG, 5s));
  for (auto [name, call] : std::vector<std::pair<std::string, std::function<grpc::Status()>>>{
           {"User.DeleteAll(128): another device, another kind", [&] { return DeleteAllUsers(128); }},
           {"User.DeleteAll(63): the slow device, another kind", [&] { return DeleteAllUsers(63); }},
           {"Time.SetConfig(64): same call's device, another kind", [&] { return SetTimeZone(64, 60); }},
           {"Finger.SetConfig(64): same kind, a device that is done", [&] { return SetFinger(64, 10); }}}) {
    auto [st, took] = Timed(call);
    EXPECT_TRUE(st.ok()) << name << ": " << st.error_message();
    EXPECT_LT(took, kPrompt) << name << ": " << Seconds(took);
  }
  EXPECT_EQ(multi.wait_for(0s), std::future_status::timeout) << "the slow device is still being written";
  auto st = multi.get();
  EXPECT_TRUE(st.ok()) << st.error_message();
}

// A change of connection mode reads the IP records and writes them back; an
// IP write meanwhile waits for it, so the later write is the one that stays.
TEST_F(ConcurrentWritesTest, IPWriteDuringAConnectionModeChangeIsKept) {
  StartGateway();
  ConnectDevices(1, 1);
  auto before = util::record::Decode<data::VL2IPConfig>(*devs[1]->State().Config(ConfigSpace::kNormal, kIPMask));
  ASSERT_TRUE(before);
  before->ConnectionMode = 1;
  devs[1]->State().SetConfig(ConfigSpace::kNormal, kIPMask, util::record::Encode(*before));
  devs[1]->SetFault(cmd::VL2_CMD_GET_CONFIG, Fault{.delay = 1500ms, .times = 1});

  auto mode = std::async(std::launch::async, [&] {
    qnex::connect::SetConnectionModeRequest req;
    req.set_deviceid(1);
    req.set_connectionmode(qnex::connect::SERVER_TO_DEVICE);
    return Call(*connect, &qnex::connect::Connect::Stub::SetConnectionMode, req);
  });
  ASSERT_TRUE(devs[1]->WaitForCommand(cmd::VL2_CMD_GET_CONFIG, 5s));
  qnex::network::SetIPConfigRequest ip;
  ip.set_deviceid(1);
  ip.mutable_config()->set_ipaddr("10.1.2.3");
  ip.mutable_config()->set_subnetmask("255.0.0.0");
  ip.mutable_config()->set_connectionmode(qnex::connect::DEVICE_TO_SERVER);
  ip.mutable_config()->set_serveraddr("10.1.2.4");
  ip.mutable_config()->set_serverport(51212);
  auto ipSt = Call(*network, &qnex::network::Network::Stub::SetIPConfig, ip);
  auto modeSt = mode.get();
  EXPECT_TRUE(modeSt.ok()) << modeSt.error_message();
  EXPECT_TRUE(ipSt.ok()) << ipSt.error_message();
  auto after = util::record::Decode<data::VL2IPConfig>(*devs[1]->State().Config(ConfigSpace::kNormal, kIPMask));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->IPAddr.Text(), "10.1.2.3") << "the IP write answered OK and must stay";
  EXPECT_EQ(after->ServerAddr.Text(), "10.1.2.4");
  EXPECT_EQ(after->ConnectionMode, 1);
}

// A reset that comes while a read-modify-write runs lands after it: the
// write does not bring back what the reset cleared.
TEST_F(ConcurrentWritesTest, ResetsLandWhollyBeforeOrAfterAReadModifyWrite) {
  StartGateway();
  ConnectDevices(1, 2);

  // A time-zone change with a slow read, and a configuration reset.
  devs[1]->SetFault(cmd::VL2_CMD_GET_CONFIG, Fault{.delay = 1500ms, .times = 1});
  auto zone = std::async(std::launch::async, [&] { return SetTimeZone(1, 7200); });
  ASSERT_TRUE(devs[1]->WaitForCommand(cmd::VL2_CMD_GET_CONFIG, 5s));
  qnex::device::ResetConfigRequest reset;
  reset.set_deviceid(1);
  reset.set_withnetwork(true);
  auto resetSt = Call(*device, &qnex::device::Device::Stub::ResetConfig, reset);
  auto zoneSt = zone.get();
  EXPECT_TRUE(zoneSt.ok()) << zoneSt.error_message();
  EXPECT_TRUE(resetSt.ok()) << resetSt.error_message();
  EXPECT_EQ(StoredTimeZone(1), 0) << "the reset answered OK after the time write and must stay";

  // A card write with a slow read of its user, and a database clear; the
  // Multi forms the same way.
  for (bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "Multi" : "single");
    ASSERT_TRUE(Enroll(2, "u1").ok());
    devs[2]->ClearLog();
    devs[2]->SetFault(cmd::VL2_CMD_GET_USER, Fault{.delay = 1500ms, .times = 1});
    auto card = std::async(std::launch::async, [&] {
      auto req = Card(2, "u1", "new-card");
      if (!multi) return Call(*user, &qnex::user::User::Stub::SetCard, req);
      qnex::user::SetCardMultiRequest m;
      m.add_deviceids(2);
      *m.mutable_usercards() = req.usercards();
      return Call(*user, &qnex::user::User::Stub::SetCardMulti, m);
    });
    ASSERT_TRUE(devs[2]->WaitForCommand(cmd::VL2_CMD_GET_USER, 5s));
    grpc::Status clearSt;
    if (multi) {
      qnex::device::ClearDBMultiRequest clear;
      clear.add_deviceids(2);
      clearSt = Call(*device, &qnex::device::Device::Stub::ClearDBMulti, clear);
    } else {
      qnex::device::ClearDBRequest clear;
      clear.set_deviceid(2);
      clearSt = Call(*device, &qnex::device::Device::Stub::ClearDB, clear);
    }
    auto cardSt = card.get();
    EXPECT_TRUE(cardSt.ok()) << cardSt.error_message();
    EXPECT_TRUE(clearSt.ok()) << clearSt.error_message();
    EXPECT_EQ(Users(2)->Size(), 0u) << "the cleared user came back";
  }
}

// Two replacements of the slave registry at once end as one of them, whole:
// the small one starts at a different moment of the big one's replace in
// each round.
TEST_F(ConcurrentWritesTest, SlaveRegistryIsReplacedInOneStep) {
  StartGateway();
  qnex::connect::SetSlaveDeviceRequest big;
  for (std::uint32_t p = 1000; p < 201000; ++p) big.add_slavedeviceinfos()->set_deviceid(p);
  qnex::connect::SetSlaveDeviceRequest small;
  auto* s = small.add_slavedeviceinfos();
  s->set_deviceid(7);
  s->add_rs485slavedeviceids(70);
  for (int round = 0; round < 16; ++round) {
    auto a = std::async(std::launch::async,
                        [&] { return Call(*connect, &qnex::connect::Connect::Stub::SetSlaveDevice, big); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    auto b = std::async(std::launch::async,
                        [&] { return Call(*connect, &qnex::connect::Connect::Stub::SetSlaveDevice, small); });
    EXPECT_TRUE(a.get().ok());
    EXPECT_TRUE(b.get().ok());
    qnex::connect::GetSlaveDeviceResponse got;
    ASSERT_TRUE(
        Call(*connect, &qnex::connect::Connect::Stub::GetSlaveDevice, qnex::connect::GetSlaveDeviceRequest{}, &got)
            .ok());
    const auto n = got.slavedeviceinfos_size();
    EXPECT_TRUE(n == 1 || n == big.slavedeviceinfos_size()) << "round " << round << ": a mix of both lists: " << n;
  }
}

// One call's devices that never answer hold up that call only: calls on
// other devices, and of other kinds, answer at once meanwhile.
TEST_F(ConcurrentWritesTest, SilentDevicesOfOneCallStarveNoOtherCall) {
  StartGateway();
  ConnectDevices(1, 130);
  for (std::uint32_t id = 1; id <= 128; ++id) devs[id]->SetFault(cmd::VL2_CMD_GET_CONFIG, Fault{.noReply = true});
  ASSERT_TRUE(Enroll(129, "u5").ok());

  auto silent = std::async(std::launch::async, [&] {
    qnex::connect::SetConnectionModeMultiRequest req;
    for (std::uint32_t id = 1; id <= 128; ++id) req.add_deviceids(id);
    req.set_connectionmode(qnex::connect::DEVICE_TO_SERVER);
    return Call(*connect, &qnex::connect::Connect::Stub::SetConnectionModeMulti, req);
  });
  ASSERT_TRUE(Eventually([&] { return devs[64]->Requests(cmd::VL2_CMD_GET_CONFIG).size() == 1; }));
  for (auto [name, call] : std::vector<std::pair<std::string, std::function<grpc::Status()>>>{
           {"User.SetCardMulti([129])",
            [&] {
              qnex::user::SetCardMultiRequest m;
              m.add_deviceids(129);
              *m.mutable_usercards() = Card(129, "u5", "c5").usercards();
              return Call(*user, &qnex::user::User::Stub::SetCardMulti, m);
            }},
           {"User.Enroll(130)", [&] { return Enroll(130, "u6"); }},
           {"Time.SetConfigMulti([129, 130])", [&] { return SetTimeZoneMulti({129, 130}, 600); }}}) {
    auto [st, took] = Timed(call);
    EXPECT_TRUE(st.ok()) << name << ": " << st.error_message();
    EXPECT_LT(took, kPrompt) << name << ": " << Seconds(took);
  }
  EXPECT_EQ(silent.wait_for(0s), std::future_status::timeout);
  auto st = silent.get();
  EXPECT_TRUE(st.error_message().starts_with("0 successes, 128 failures")) << st.error_message();
}

// Multi writes of every kind over overlapping sets of devices, some of them
// slow, from many clients at once: every call ends within its time-out, and
// writes afterwards answer at once.
TEST_F(ConcurrentWritesTest, ManyMultiWritesOfAllKindsOverOverlappingDevicesAllEnd) {
  StartGateway();
  ConnectDevices(1, 16);
  for (std::uint32_t id : {3u, 8u, 13u}) {
    devs[id]->SetFault(cmd::VL2_CMD_GET_CONFIG, Fault{.delay = 300ms});
    devs[id]->SetFault(cmd::VL2_CMD_GET_USER, Fault{.delay = 300ms});
  }
  for (std::uint32_t id = 1; id <= 16; ++id) ASSERT_TRUE(Enroll(id, "w1").ok());

  using MultiCall = std::function<grpc::Status(const std::vector<std::uint32_t>&)>;
  const std::vector<std::pair<std::string, MultiCall>> calls{
      {"Finger.SetConfigMulti", [&](const auto& ids) { return SetFingerMulti(ids, 11); }},
      {"Time.SetConfigMulti", [&](const auto& ids) { return SetTimeZoneMulti(ids, 1800); }},
      {"System.SetConfigMulti",
       [&](const auto& ids) {
         qnex::system::SetConfigMultiRequest req;
         for (auto id : ids) req.add_deviceids(id);
         req.mutable_config()->set_timezone(900);
         return Call(*system, &qnex::system::System::Stub::SetConfigMulti, req);
       }},
      {"RS485.SetConfigMulti",
       [&](const auto& ids) {
         qnex::rs485::SetConfigMultiRequest req;
         for (auto id : ids) req.add_deviceids(id);
         req.mutable_config();
         return Call(*rs485, &qnex::rs485::RS485::Stub::SetConfigMulti, req);
       }},
      {"User.SetCardMulti",
       [&](const auto& ids) {
         qnex::user::SetCardMultiRequest req;
         for (auto id : ids) req.add_deviceids(id);
         *req.mutable_usercards() = Card(0, "w1", "cw").usercards();
         return Call(*user, &qnex::user::User::Stub::SetCardMulti, req);
       }},
      {"Connect.SetConnectionModeMulti",
       [&](const auto& ids) {
         qnex::connect::SetConnectionModeMultiRequest req;
         for (auto id : ids) req.add_deviceids(id);
         req.set_connectionmode(qnex::connect::SERVER_TO_DEVICE);
         return Call(*connect, &qnex::connect::Connect::Stub::SetConnectionModeMulti, req);
       }},
      {"Device.ResetConfigMulti",
       [&](const auto& ids) {
         qnex::device::ResetConfigMultiRequest req;
         for (auto id : ids) req.add_deviceids(id);
         return Call(*device, &qnex::device::Device::Stub::ResetConfigMulti, req);
       }},
  };
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c) + 1);
      for (int i = 0; i < 8; ++i) {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t id = 1; id <= 16; ++id)
          if (rng() % 2) ids.push_back(id);
        std::shuffle(ids.begin(), ids.end(), rng);
        if (ids.empty()) ids.push_back(1);
        const auto& [name, call] = calls[rng() % calls.size()];
        auto [st, took] = Timed([&] { return call(ids); });
        // The set-up answers OK, or a device's own refusal; never a time-out.
        if (!st.ok() && st.error_code() != grpc::StatusCode::INTERNAL) {
          ++failed;
          ADD_FAILURE() << name << ": " << st.error_code() << " " << st.error_message();
        }
        EXPECT_LT(took, 30s) << name;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  for (std::uint32_t id : {3u, 8u, 13u}) devs[id]->ClearFaults();
  for (std::uint32_t id = 1; id <= 16; ++id) {
    auto [st, took] = Timed([&] { return SetFinger(id, 12); });
    EXPECT_TRUE(st.ok()) << id << ": " << st.error_message();
    EXPECT_LT(took, kPrompt) << id;
  }
}

}  // namespace
}  // namespace relvane::test
