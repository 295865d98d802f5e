// The link to a master gateway end to end: the real gateway started with -g
// against a master double over mutual TLS, simulated devices on its device
// server, and what the master received.

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>
#include <optional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "proto/command/event/data/event.h"
#include "proto/packet/cmd/cmd.h"
#include "service/connect/connect.pb.h"
#include "service/device/device.pb.h"
#include "service/event/event.pb.h"
#include "tests/support/devices.h"
#include "tests/support/master.h"
#include "tests/support/mute.h"
#include "tests/support/process.h"
#include "tools/devsim/events.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;
using qnex::master::CommandRequest;
using qnex::master::CommandResponse;

// The log reads the device has been sent (in either of its forms).
std::size_t logReads(const tools::devsim::Device& dev) {
  return dev.Requests(proto::packet::cmd::VL2_CMD_GET_LOG).size() +
         dev.Requests(proto::packet::cmd::VL2_CMD_GET_LOG_EXT).size();
}

std::uint16_t portOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

class MasterLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link = std::make_unique<Linked>();
    AllowAll(link->gw);
    ASSERT_TRUE(link->master.WaitSession());
  }

  MasterDouble& master() { return link->master; }
  Gateway& gw() { return link->gw; }

  std::unique_ptr<Linked> link;
};

TEST_F(MasterLinkTest, SessionCarriesItsIdentifierAndAnswersInitChan) {
  auto subs = master().Subscriptions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].gatewayCert, link->certs.gatewayCertPEM);
  EXPECT_EQ(subs[0].sessionMeta, "") << "Subscribe goes before there is a session";
  const auto id = std::to_string(subs[0].sessionID);

  ASSERT_TRUE(Eventually([&] { return !master().DeviceLists().empty(); }));
  auto first = master().DeviceLists().front();
  EXPECT_EQ(first.sessionMeta, id);
  EXPECT_EQ(first.sessionID, subs[0].sessionID);
  EXPECT_TRUE(first.deviceIDs.empty());
  EXPECT_EQ(master().CommandStreamMeta(), std::vector<std::string>{id});

  CommandRequest init;
  init.set_requesttype(CommandRequest::INIT_CHAN);
  init.set_requestid(7);
  ASSERT_TRUE(master().Send(init));
  auto reply = master().WaitReply(7);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sessionid(), subs[0].sessionID);
  EXPECT_FALSE(reply->has_response());
}

TEST_F(MasterLinkTest, UnsupportedAndMalformedCommandsGetErrorsAndTheSessionGoesOn) {
  struct Case {
    std::string name;
    CommandRequest cmd;
    std::int32_t code;
    std::string msgStart;
  };
  qnex::event::ClearLogRequest clear;
  clear.set_deviceid(1);
  CommandRequest noRequest;
  CommandRequest unknownType = Wrap(qnex::connect::GetDeviceListRequest());
  unknownType.set_requesttype(static_cast<CommandRequest::RequestType>(2));
  CommandRequest badBytes = Wrap(qnex::device::GetInfoRequest());
  badBytes.mutable_request()->set_value("\xff\xff\xff");
  CommandRequest mistyped = Wrap(qnex::device::GetInfoRequest());
  mistyped.mutable_request()->set_type_url("qnex.device.GetInfoRequest ");
  const std::vector<Case> cases = {
      {"unrouted", Wrap(clear), 3, ": Command is not supported: {RequestType:CMD_WRAPPER"},
      {"no request", noRequest, 3, ": Command is not supported: "},
      {"other case", [] {
         auto c = Wrap(qnex::connect::GetDeviceListRequest());
         c.mutable_request()->set_type_url("x/qnex.connect.getdevicelistrequest");
         return c;
       }(), 3, ": Command is not supported: "},
      {"unknown type", unknownType, 3, "Cannot handle the command: unknown request type 2"},
      {"undecodable", badBytes, 3, "Cannot unmarshall request: "},
      {"trailing blank", mistyped, 3, ": Command is not supported: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = master().Call(c.cmd);
    ASSERT_TRUE(reply);
    auto e = ErrorOf(*reply);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), c.code);
    EXPECT_EQ(e->msg().rfind(c.msgStart, 0), 0u) << e->msg();
    EXPECT_EQ(reply->sessionid(), master().Subscriptions().back().sessionID);
  }
  // Still the first session.
  EXPECT_EQ(master().Subscriptions().size(), 1u);
}

TEST_F(MasterLinkTest, WrappedCommandsAnswerLikeTheRPCs) {
  auto dev = ConnectDevice(gw(), 5001);
  ASSERT_TRUE(WaitStatus(gw(), 5001, qnex::connect::TCP_CONNECTED));

  // Connect: the same device list as over RPC, whatever the URL prefix.
  for (std::string prefix : {"type.googleapis.com/", "", "a/b/"}) {
    auto reply = master().Call(Wrap(qnex::connect::GetDeviceListRequest(), {}, prefix));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->response().type_url(), "velorin.sdk/qnex.connect.GetDeviceListResponse");
    qnex::connect::GetDeviceListResponse viaMaster, viaRPC;
    ASSERT_TRUE(ResponseOf(*reply, &viaMaster));
    auto ctx = Ctx();
    ASSERT_TRUE(gw().Connect()->GetDeviceList(ctx.get(), {}, &viaRPC).ok());
    EXPECT_TRUE(MessageDifferencer::Equals(viaMaster, viaRPC)) << viaMaster.ShortDebugString();
  }

  // Device, single: an unknown device is the implementation's NotFound.
  qnex::device::RebootRequest reboot;
  reboot.set_deviceid(4242);
  auto reply = master().Call(Wrap(reboot));
  ASSERT_TRUE(reply);
  auto e = ErrorOf(*reply);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), 13);
  EXPECT_EQ(e->msg().rfind("Cannot reboot: rpc error: code = NotFound desc = ", 0), 0u) << e->msg();
  EXPECT_EQ(e->deviceerrors_size(), 0);

  // Device, multi: the command's devices count, not the request's.
  qnex::device::LockMultiRequest lock;
  lock.add_deviceids(5001);
  reply = master().Call(Wrap(lock, {5001, 4243}));
  ASSERT_TRUE(reply);
  e = ErrorOf(*reply);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), 13);
  EXPECT_EQ(e->msg(), "Cannot lock: rpc error: code = Internal desc = 1 successes, 1 failures");
  ASSERT_EQ(e->deviceerrors_size(), 1);
  EXPECT_EQ(e->deviceerrors(0).deviceid(), 4243u);
  EXPECT_EQ(e->deviceerrors(0).code(), 5);
  EXPECT_EQ(e->deviceerrors(0).msg(), "Not found");
  EXPECT_TRUE(dev->State().Locked()) << "the device the command named was locked";

  // None of the command's devices connected, whatever the request names.
  reply = master().Call(Wrap(lock, {}));
  ASSERT_TRUE(reply);
  e = ErrorOf(*reply);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg(), "Cannot lock: rpc error: code = NotFound desc = No device found");
  EXPECT_EQ(e->deviceerrors_size(), 0);

  lock.clear_deviceids();
  reply = master().Call(Wrap(lock, {5001}));
  ASSERT_TRUE(reply);
  qnex::device::LockMultiResponse locked;
  ASSERT_TRUE(ResponseOf(*reply, &locked)) << reply->response().type_url();
  EXPECT_EQ(locked.deviceerrors_size(), 0);

  // Event: the device's log as over RPC.
  qnex::event::GetLogRequest getLog;
  getLog.set_deviceid(5001);
  getLog.set_maxnumoflog(10);
  reply = master().Call(Wrap(getLog));
  ASSERT_TRUE(reply);
  qnex::event::GetLogResponse logs;
  ASSERT_TRUE(ResponseOf(*reply, &logs)) << reply->response().type_url();
}

TEST_F(MasterLinkTest, DeviceListFollowsConnectionsAndRefusalsAloneSendNothing) {
  ASSERT_TRUE(Eventually([&] { return !master().DeviceLists().empty(); }));
  std::vector<std::unique_ptr<tools::devsim::Device>> devs;
  for (std::uint32_t id : {6001u, 6002u, 6003u}) devs.push_back(ConnectDevice(gw(), id));
  const std::vector<std::uint32_t> all = {6001, 6002, 6003};
  ASSERT_TRUE(Eventually([&] { return master().DeviceLists().back().deviceIDs == all; }, 20s));
  const auto id = std::to_string(master().Subscriptions().back().sessionID);
  EXPECT_EQ(master().DeviceLists().back().sessionMeta, id);

  // A refused device changes nothing the master is told about.
  auto before = master().DeviceLists().size();
  qnex::connect::SetAcceptFilterRequest deny;
  deny.mutable_filter()->set_allowall(false);
  auto reply = master().Call(Wrap(deny));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(ErrorOf(*reply)) << ErrorOf(*reply)->msg();
  auto refused = ConnectDevice(gw(), 6004);
  ASSERT_TRUE(refused->WaitDisconnected(10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(master().DeviceLists().size(), before);

  devs[1]->Close();
  const std::vector<std::uint32_t> left = {6001, 6003};
  EXPECT_TRUE(Eventually([&] { return master().DeviceLists().back().deviceIDs == left; }, 20s));
}

TEST_F(MasterLinkTest, StatusRelayForwardsChangesTaggedWithItsChannel) {
  qnex::connect::SubscribeStatusRequest sub;
  sub.set_queuesize(16);
  std::vector<std::string> chans;
  for (int i = 0; i < 2; ++i) {
    auto reply = master().Call(Wrap(sub));
    ASSERT_TRUE(reply);
    qnex::connect::SubscribeStatusResponse resp;
    ASSERT_TRUE(ResponseOf(*reply, &resp));
    ASSERT_EQ(resp.statuschanid().size(), 36u);
    EXPECT_EQ(resp.statuschanid()[14], '4') << "a version 4 UUID";
    chans.push_back(resp.statuschanid());
  }
  EXPECT_NE(chans[0], chans[1]);

  auto dev = ConnectDevice(gw(), 7001, 2, /*tls=*/true);
  const auto session = std::to_string(master().Subscriptions().back().sessionID);
  for (const auto& chan : chans) {
    SCOPED_TRACE(chan);
    EXPECT_TRUE(Eventually([&] {
      for (const auto& s : master().Statuses()) {
        if (s.msg.masterchanid() == chan && s.msg.status().deviceid() == 7001 &&
            s.msg.status().status() == qnex::connect::TLS_CONNECTED) {
          return s.sessionMeta == session && s.msg.status().timestamp() > 1700000000u;
        }
      }
      return false;
    }, 30s));
  }

  sub.set_queuesize(-1);
  auto reply = master().Call(Wrap(sub));
  ASSERT_TRUE(reply);
  auto e = ErrorOf(*reply);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), 13);
  EXPECT_EQ(e->msg().rfind("Cannot get device status stream: ", 0), 0u) << e->msg();
}

TEST_F(MasterLinkTest, EventRelayForwardsFilteredEvents) {
  auto dev = ConnectDevice(gw(), 8001);
  auto other = ConnectDevice(gw(), 8002);
  ASSERT_TRUE(WaitStatus(gw(), 8001, qnex::connect::TCP_CONNECTED));
  ASSERT_TRUE(WaitStatus(gw(), 8002, qnex::connect::TCP_CONNECTED));
  qnex::event::SubscribeRealtimeLogRequest sub;
  sub.set_queuesize(16);
  sub.add_deviceids(8001);
  auto reply = master().Call(Wrap(sub));
  ASSERT_TRUE(reply);
  qnex::event::SubscribeRealtimeLogResponse resp;
  ASSERT_TRUE(ResponseOf(*reply, &resp));
  ASSERT_EQ(resp.logchanid().size(), 36u);

  using proto::command::event::data::EventCode;
  proto::command::event::data::VL2Event ev{.ID = 11, .Timestamp = 1700000011, .DeviceID = 8002,
                                           .Code = static_cast<EventCode>(0x1000)};
  ASSERT_TRUE(tools::devsim::PushEvent(*other, ev));
  ev.ID = 12;
  ev.DeviceID = 8001;
  ASSERT_TRUE(tools::devsim::PushEvent(*dev, ev, 365));
  ASSERT_TRUE(Eventually([&] { return !master().Events().empty(); }));
  std::this_thread::sleep_for(300ms);
  auto events = master().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].msg.masterchanid(), resp.logchanid());
  EXPECT_EQ(events[0].msg.event().id(), 12u);
  EXPECT_EQ(events[0].msg.event().deviceid(), 8001u);
  EXPECT_EQ(events[0].sessionMeta, std::to_string(master().Subscriptions().back().sessionID));
}

TEST_F(MasterLinkTest, FailedDeviceListReportIsSentAgain) {
  ASSERT_TRUE(Eventually([&] { return !master().DeviceLists().empty(); }));
  master().RefuseDeviceList(true);
  auto dev = ConnectDevice(gw(), 6101);
  ASSERT_TRUE(gw().WaitForLog("Cannot handle device change: Cannot set device IDs: rpc error: code = Unavailable"));
  master().RefuseDeviceList(false);
  // No further change happens: the report goes again by itself.
  const std::vector<std::uint32_t> want = {6101};
  EXPECT_TRUE(Eventually([&] { return master().DeviceLists().back().deviceIDs == want; }, 20s));
}

TEST_F(MasterLinkTest, RelaysEndWithTheirSessionAndReleaseWhatTheyHold) {
  qnex::connect::SubscribeStatusRequest status;
  status.set_queuesize(4);
  auto reply = master().Call(Wrap(status));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(ErrorOf(*reply));
  qnex::event::SubscribeRealtimeLogRequest events;
  events.set_queuesize(4);
  reply = master().Call(Wrap(events));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(ErrorOf(*reply));
  ASSERT_TRUE(gw().WaitForLog("Start handling device status"));
  ASSERT_TRUE(gw().WaitForLog("Start handling event log"));

  master().EndCommandStream();
  // Without any change or event to send, the relays stop with the session.
  EXPECT_TRUE(gw().WaitForLog("Status monitoring is stopped by server"));
  EXPECT_TRUE(gw().WaitForLog("Cannot receive an event. Close the log channel"));
}

TEST_F(MasterLinkTest, SessionComesBackAfterTheMasterEndsItOrRestarts) {
  const auto firstID = master().Subscriptions().back().sessionID;
  master().EndCommandStream();
  ASSERT_TRUE(master().WaitSession(2, 30s));
  EXPECT_TRUE(gw().WaitForLog("Cannot receive a command from the gateway"));
  auto subs = master().Subscriptions();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_NE(subs[1].sessionID, firstID);
  EXPECT_EQ(master().CommandStreamMeta().back(), std::to_string(subs[1].sessionID));

  master().Stop();
  master().Start();
  ASSERT_TRUE(master().WaitSession(3, 30s));
  auto reply = master().Call(Wrap(qnex::connect::GetDeviceListRequest()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sessionid(), master().Subscriptions().back().sessionID);
  EXPECT_EQ(reply->response().type_url(), "velorin.sdk/qnex.connect.GetDeviceListResponse");
}

TEST_F(MasterLinkTest, LargeUnsupportedCommandGetsASmallReply) {
  // 8 MiB of device ids and 8 MiB of request once became a 109 MB reply.
  qnex::event::ClearLogRequest clear;
  clear.set_deviceid(1);
  auto cmd = Wrap(clear);
  for (std::uint32_t i = 0; i < 2'000'000; ++i) cmd.add_deviceids(i);
  cmd.mutable_request()->mutable_value()->append(std::string("\x12\x80\x80\x80\x04", 5) + std::string(8 << 20, 'z'));
  auto reply = master().Call(cmd, 60s);
  ASSERT_TRUE(reply);
  EXPECT_LT(reply->ByteSizeLong(), 8192u);
  auto e = ErrorOf(*reply);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), 3);
  EXPECT_EQ(e->msg().rfind(": Command is not supported: {RequestType:CMD_WRAPPER RequestID:", 0), 0u) << e->msg();
  EXPECT_NE(e->msg().find(" 15 ...1999984 more] Request:{type_url:\"type.googleapis.com/qnex.event.ClearLogRequest\""),
            std::string::npos)
      << e->msg();
  EXPECT_NE(e->msg().find(" (8388615 bytes)}"), std::string::npos) << e->msg();
  reply = master().Call(Wrap(qnex::connect::GetDeviceListRequest()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->response().type_url(), "velorin.sdk/qnex.connect.GetDeviceListResponse");
}

// A master that keeps its connection up but reads nothing: the reply that
// does not go out within its deadline ends the session, its relays end with
// it (no thread held, the old connection closed), and the next session is
// the only connection left.
TEST_F(MasterLinkTest, MasterThatStopsReadingGetsANewSession) {
  const auto pid = GatewayPid(gw());
  ASSERT_GT(pid, 0);
  const auto port = portOf(master().Address());
  qnex::connect::SubscribeStatusRequest status;
  status.set_queuesize(16);
  qnex::event::SubscribeRealtimeLogRequest events;
  events.set_queuesize(16);
  for (int i = 0; i < 3; ++i) {
    auto reply = master().Call(Wrap(status));
    ASSERT_TRUE(reply && !ErrorOf(*reply));
    reply = master().Call(Wrap(events));
    ASSERT_TRUE(reply && !ErrorOf(*reply));
  }
  ASSERT_TRUE(Eventually([&] { return master().OpenRelays() == 6; }));
  EXPECT_EQ(ConnectionsTo(pid, port), 1);
  const long threadsBefore = ProcStatus(pid, "Threads");

  master().StopReading(true);
  // Replies of about 1 KiB each (a long type URL, escaped), until the
  // stream's window is full.
  CommandRequest unknown = Wrap(qnex::connect::GetDeviceListRequest());
  unknown.mutable_request()->set_type_url(std::string(200, '\x01'));
  for (std::uint32_t i = 0; i < 400; ++i) {
    unknown.set_requestid(10000 + i);
    ASSERT_TRUE(master().Send(unknown));
  }
  // Devices come and go meanwhile: the relays have something to write.
  std::vector<std::unique_ptr<tools::devsim::Device>> devs;
  for (std::uint32_t id = 9101; id <= 9110; ++id) devs.push_back(ConnectDevice(gw(), id));
  EXPECT_TRUE(gw().WaitForLog("The master took no reply for 10000 ms. End the session", 30s));
  EXPECT_TRUE(gw().WaitForLog("Cannot receive a command from the gateway", 15s));
  EXPECT_TRUE(gw().WaitForLog("Status monitoring is stopped by server", 30s));
  // gRPC's own pools grow a little with the work of the devices coming and
  // going; a thread per stuck reply would be hundreds.
  EXPECT_LE(ProcStatus(pid, "Threads"), threadsBefore + 48) << "no thread per stuck relay or reply";
  master().StopReading(false);

  ASSERT_TRUE(master().WaitSession(2, 60s));
  EXPECT_TRUE(Eventually([&] { return master().OpenRelays() == 0; }, 20s)) << "the old relays are gone";
  EXPECT_TRUE(Eventually([&] { return ConnectionsTo(pid, port) == 1; }, 20s)) << ConnectionsTo(pid, port);
  auto reply = master().Call(Wrap(qnex::connect::GetDeviceListRequest()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sessionid(), master().Subscriptions().back().sessionID);
  EXPECT_EQ(reply->response().type_url(), "velorin.sdk/qnex.connect.GetDeviceListResponse");
}

// Relays hold no thread each, and a session holds a bounded number of them.
TEST_F(MasterLinkTest, RelaysAreBoundedPerSessionAndHoldNoThread) {
  const auto pid = GatewayPid(gw());
  ASSERT_GT(pid, 0);
  const long threadsBefore = ProcStatus(pid, "Threads");
  qnex::connect::SubscribeStatusRequest status;
  status.set_queuesize(4);
  qnex::event::SubscribeRealtimeLogRequest events;
  events.set_queuesize(4);
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 540; ++i) {
    for (const google::protobuf::Message* req :
         {static_cast<const google::protobuf::Message*>(&status), static_cast<const google::protobuf::Message*>(&events)}) {
      auto reply = master().Call(Wrap(*req), 60s);
      ASSERT_TRUE(reply) << i;
      if (auto e = ErrorOf(*reply)) {
        EXPECT_EQ(e->code(), 13);
        EXPECT_NE(e->msg().find(": too many relays in this session (at most 1024)"), std::string::npos) << e->msg();
        ++refused;
      } else {
        ++accepted;
      }
    }
  }
  EXPECT_EQ(accepted, 1024);
  EXPECT_EQ(refused, 56);
  ASSERT_TRUE(Eventually([&] { return master().OpenRelays() == 1024; }, 30s)) << master().OpenRelays();
  const long threadsAfter = ProcStatus(pid, "Threads");
  std::printf("Threads after 540 + 540 relay commands: %ld (%ld before)\n", threadsAfter, threadsBefore);
  EXPECT_LE(threadsAfter, threadsBefore + 16) << "no thread per relay";

  // Relays still deliver, and all of them end with the session.
  auto dev = ConnectDevice(gw(), 9201);
  EXPECT_TRUE(Eventually([&] { return master().Statuses().size() >= 512; }, 30s)) << master().Statuses().size();
  master().EndCommandStream();
  EXPECT_TRUE(Eventually([&] { return master().OpenRelays() == 0; }, 30s)) << master().OpenRelays();
  ASSERT_TRUE(master().WaitSession(2, 40s));
  auto reply = master().Call(Wrap(status));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(ErrorOf(*reply)) << "a new session has room again";
}

// A master that floods commands of 8 MiB to a slow device: the commands in
// progress stay within their byte bound (256 MiB, each counted twice) and
// the gateway's memory with them; every command is answered.
TEST(MasterFloodTest, LargeCommandsAreHeldToTheByteBound) {
  auto certs = MasterCerts::Make();
  MasterDouble master(certs);
  // Under the address sanitizer, freed memory is given back at once, so
  // that RSS shows what is held.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan ? asan : "";
  ::setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0").c_str(), 1);
  auto gwp = StartUnder(certs, master.Address());
  if (asan) {
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  auto& gw = *gwp;
  AllowAll(gw);
  ASSERT_TRUE(master.WaitSession());
  auto dev = ConnectDevice(gw, 9301);
  ASSERT_TRUE(WaitStatus(gw, 9301, qnex::connect::TCP_CONNECTED));
  tools::devsim::Fault slow;
  slow.delay = 300ms;
  dev->SetFault(slow);
  const auto pid = GatewayPid(gw);
  ASSERT_GT(pid, 0);
  const long idle = ProcStatus(pid, "VmRSS");

  std::atomic<bool> sampling{true};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (sampling) {
      long now = ProcStatus(pid, "VmRSS");
      if (now > peak) peak = now;
      std::this_thread::sleep_for(50ms);
    }
  });
  constexpr std::uint32_t kCommands = 48;
  qnex::event::GetLogRequest getLog;
  getLog.set_deviceid(9301);
  getLog.set_maxnumoflog(1);
  auto cmd = Wrap(getLog);
  cmd.mutable_request()->mutable_value()->append(std::string("\x7a\x80\x80\x80\x04", 5) + std::string(8 << 20, 'f'));
  for (std::uint32_t i = 0; i < kCommands; ++i) {
    cmd.set_requestid(50000 + i);
    ASSERT_TRUE(master.Send(cmd));
  }
  int answered = 0;
  for (std::uint32_t i = 0; i < kCommands; ++i) {
    auto reply = master.WaitReply(50000 + i, 120s);
    if (!reply) continue;
    ++answered;
    auto e = ErrorOf(*reply);
    EXPECT_FALSE(e && e->msg().find("too many commands") != std::string::npos) << "not refused for its size";
  }
  sampling = false;
  sampler.join();
  EXPECT_EQ(answered, static_cast<int>(kCommands));
  const long grownMB = (peak - idle) / 1024;
  RecordProperty("rss_growth_mb", static_cast<int>(grownMB));
  std::printf("RSS during the flood: idle %ld MB, peak %ld MB (+%ld MB)\n", idle / 1024, peak.load() / 1024, grownMB);
  EXPECT_LT(grownMB, 256 + 100);
}

// Set-up failures: each pass fails before a session and is retried.
TEST(MasterLinkSetupTest, MasterCAWithoutCertificateIsRefused) {
  Linked link(std::string("no certificate here\n"));
  EXPECT_TRUE(link.gw.WaitForLog("Cannot load the root CA certificate: no certificate found in"));
  EXPECT_TRUE(link.master.Subscriptions().empty());
  EXPECT_FALSE(link.master.WaitSession(1, 1s));
}

TEST(MasterLinkSetupTest, MasterOfAnotherCAIsNotTrusted) {
  auto stranger = MasterCerts::Make();
  Linked link(stranger.caPEM);
  EXPECT_TRUE(link.gw.WaitForLog("Cannot subscribe to the gateway: rpc error: code = Unavailable"));
  EXPECT_TRUE(link.gw.WaitForLog("Cannot setup the GRPC client: "));
  EXPECT_TRUE(link.master.Subscriptions().empty());
}

TEST(MasterLinkSetupTest, MissingGatewayKeyStopsThePassBeforeAnyConnection) {
  auto certs = MasterCerts::Make();
  MasterDouble master(certs);
  auto gwp = StartUnder(certs, master.Address(),
                        [](const std::string& dir) { std::filesystem::remove(dir + "/gateway_key.pem"); });
  auto& gw = *gwp;
  EXPECT_TRUE(gw.WaitForLog("Cannot load the gateway certificate: "));
  EXPECT_TRUE(master.Subscriptions().empty());
}

TEST(MasterLinkSetupTest, SilentMasterEndsThePassAtTheDeadline) {
  auto certs = MasterCerts::Make();
  MasterDouble master(certs);
  master.StallSubscribe(true);
  auto gwp = StartUnder(certs, master.Address());
  auto& gw = *gwp;
  EXPECT_TRUE(gw.WaitForLog("Cannot subscribe to the gateway: rpc error: code = DeadlineExceeded", 30s));
  master.StallSubscribe(false);
  EXPECT_TRUE(master.WaitSession(1, 30s)) << "the next pass subscribes";
}

TEST(MasterLinkSetupTest, RefusedSubscriptionIsRetried) {
  auto certs = MasterCerts::Make();
  MasterDouble master(certs);
  master.RefuseSubscribe(true);
  auto gwp = StartUnder(certs, master.Address());
  auto& gw = *gwp;
  EXPECT_TRUE(gw.WaitForLog("Cannot subscribe to the gateway: rpc error: code = PermissionDenied desc = gateway refused"));
  master.RefuseSubscribe(false);
  EXPECT_TRUE(master.WaitSession(1, 30s));
}

// The next session is up (`count` command streams opened so far), or the
// gateway has died trying: false then, without waiting out the time.
bool nextSession(MasterDouble& master, Gateway& gw, std::size_t count, std::chrono::milliseconds timeout = 60s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (master.WaitSession(count, 500ms)) return true;
    if (!gw.Running()) return false;
  }
  return false;
}

bool sanitizerReport(const Gateway& gw) { return gw.Log().find("AddressSanitizer") != std::string::npos; }

// Sessions that end while relays are open, read by the master or not, and
// while commands wait for a silent device: several gateways side by side,
// each through several sessions. A relay's call keeps its connection and
// credentials until the RPC library has run its last reaction; a gateway
// that let go of them when its session ended died of a double free.
TEST(MasterSessionEndTest, SessionsEndWhileRelaysAreOpenReadOrNotAndCommandsWait) {
  constexpr int kGateways = 5;
  constexpr int kSessions = 4;
  std::vector<std::unique_ptr<Linked>> links;
  for (int g = 0; g < kGateways; ++g) {
    links.push_back(std::make_unique<Linked>());
    AllowAll(links.back()->gw);
  }
  std::vector<std::thread> runs;
  for (int g = 0; g < kGateways; ++g) {
    runs.emplace_back([&, g] {
      auto& master = links[g]->master;
      auto& gw = links[g]->gw;
      std::vector<std::unique_ptr<tools::devsim::Device>> devs;
      auto silent = ConnectDevice(gw, 9600 + g * 100);
      EXPECT_TRUE(WaitStatus(gw, 9600 + g * 100, qnex::connect::TCP_CONNECTED));
      silent->SetSilent(true);
      for (int s = 1; s <= kSessions; ++s) {
        SCOPED_TRACE(fmt::format("gateway {} session {}", g, s));
        if (!nextSession(master, gw, s)) {
          ADD_FAILURE() << "no session " << s << (sanitizerReport(gw) ? ": the gateway died" : "");
          return;
        }
        master.StopReadingRelays(false);
        qnex::connect::SubscribeStatusRequest status;
        status.set_queuesize(4);
        qnex::event::SubscribeRealtimeLogRequest events;
        events.set_queuesize(4);
        for (int i = 0; i < 8; ++i) {
          auto reply = master.Call(Wrap(status));
          EXPECT_TRUE(reply && !ErrorOf(*reply));
          reply = master.Call(Wrap(events));
          EXPECT_TRUE(reply && !ErrorOf(*reply));
        }
        // Unread, the relays' streams fill their flow-control windows and
        // their writes stay in flight.
        const bool unread = (g + s) % 2 == 1;
        if (unread) master.StopReadingRelays(true);
        // Traffic for the relays: devices come, and send events.
        for (std::uint32_t k = 1; k <= 3; ++k) {
          const std::uint32_t id = 9600 + g * 100 + s * 10 + k;
          devs.push_back(ConnectDevice(gw, id));
          using proto::command::event::data::EventCode;
          proto::command::event::data::VL2Event ev{.ID = 1, .Timestamp = 1700000000, .DeviceID = id,
                                                   .Code = static_cast<EventCode>(0x1000)};
          for (std::uint32_t e = 0; e < (unread ? 300u : 20u); ++e) {
            ev.ID = e + 1;
            (void)tools::devsim::PushEvent(*devs.back(), ev);
          }
        }
        // In the third session, commands for the silent device are still
        // waiting when it ends (they hold its command stream, and with it
        // the connection, until the device's time-out).
        if (s == 3) {
          qnex::event::GetLogRequest getLog;
          getLog.set_deviceid(9600 + g * 100);
          getLog.set_maxnumoflog(1);
          for (std::uint32_t i = 0; i < 6; ++i) {
            auto cmd = Wrap(getLog);
            cmd.set_requestid(70000 + s * 100 + i);
            EXPECT_TRUE(master.Send(cmd));
          }
        }
        std::this_thread::sleep_for(unread ? 500ms : 200ms);
        master.EndCommandStream();
      }
      if (!nextSession(master, gw, kSessions + 1)) {
        ADD_FAILURE() << "no session after the last" << (sanitizerReport(gw) ? ": the gateway died" : "");
        return;
      }
      master.StopReadingRelays(false);
      auto reply = master.Call(Wrap(qnex::connect::GetDeviceListRequest()));
      EXPECT_TRUE(reply && reply->response().type_url() == "velorin.sdk/qnex.connect.GetDeviceListResponse");
      EXPECT_TRUE(Eventually([&] { return master.OpenRelays() == 0; }, 20s)) << "the old relays are gone";
    });
  }
  for (auto& t : runs) t.join();
  for (int g = 0; g < kGateways; ++g) {
    SCOPED_TRACE(g);
    EXPECT_TRUE(links[g]->gw.Running());
    const auto log = links[g]->gw.Log();
    const auto at = log.find("AddressSanitizer");
    EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : at, 4000);
  }
}

// One silent device that the master sends many commands: they take a few
// of the command threads and wait in the device's own line, commands past
// the line's bound are refused at once, and commands for other devices are
// answered meanwhile. Every command ends.
TEST_F(MasterLinkTest, BusyDeviceLeavesTheCommandChannelToTheOthers) {
  auto silent = ConnectDevice(gw(), 9701);
  auto live = ConnectDevice(gw(), 9702);
  ASSERT_TRUE(WaitConnected(gw(), {silent.get(), live.get()}));
  silent->SetSilent(true);
  constexpr std::uint32_t kBusy = 40;  // 4 running, 32 waiting, 4 refused
  qnex::event::GetLogRequest getLog;
  getLog.set_deviceid(9701);
  getLog.set_maxnumoflog(1);
  auto cmd = Wrap(getLog);
  for (std::uint32_t i = 0; i < kBusy; ++i) {
    cmd.set_requestid(60000 + i);
    ASSERT_TRUE(master().Send(cmd));
  }
  // The other device, alone and among several devices.
  getLog.set_deviceid(9702);
  const auto asked = std::chrono::steady_clock::now();
  auto reply = master().Call(Wrap(getLog));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::printf("A command for another device, %u commands for the silent one ahead of it: answered in %lld ms\n", kBusy,
              static_cast<long long>(waited.count()));
  ASSERT_TRUE(reply);
  qnex::event::GetLogResponse logs;
  EXPECT_TRUE(ResponseOf(*reply, &logs)) << reply->response().ShortDebugString();
  qnex::device::LockMultiRequest lock;
  reply = master().Call(Wrap(lock, {9702}));
  ASSERT_TRUE(reply);
  qnex::device::LockMultiResponse locked;
  EXPECT_TRUE(ResponseOf(*reply, &locked)) << reply->response().ShortDebugString();
  EXPECT_TRUE(live->State().Locked());
  // Those came before any command for the silent device ended.
  const auto busyRefusal = [](const CommandResponse& r) {
    auto e = ErrorOf(r);
    return e && e->msg().find("device 9701 is busy") != std::string::npos;
  };
  std::size_t refusals = 0;
  for (const auto& r : master().Replies()) {
    if (r.requestid() < 60000 || r.requestid() >= 60000 + kBusy) continue;
    if (busyRefusal(r)) {
      ++refusals;
      continue;
    }
    ADD_FAILURE() << "a command for the silent device ended before the others were answered: "
                  << r.ShortDebugString();
  }
  EXPECT_EQ(refusals, 4u);

  // Every command for the silent device ends: refused, or failed at the
  // device's time-out.
  for (std::uint32_t i = 0; i < kBusy; ++i) {
    auto r = master().WaitReply(60000 + i, 90s);
    ASSERT_TRUE(r) << i;
    auto e = ErrorOf(*r);
    ASSERT_TRUE(e) << r->ShortDebugString();
    if (busyRefusal(*r)) {
      EXPECT_EQ(e->code(), 8);
      EXPECT_EQ(e->msg(), "Cannot handle the command: device 9701 is busy (more than 32 commands wait for it)");
    } else {
      EXPECT_EQ(e->msg().rfind("Cannot get log: ", 0), 0u) << e->msg();
    }
  }
}

// A command belongs to the session it came on. The master fills every
// place of the commands that name no device with Connects to an address
// that never answers (one each), queues two relay subscriptions behind them
// and ends the session; when the places come free the next session is up.
// The queued commands open nothing in it (its master would hold relays whose
// channels it never learnt of) and send nothing.
TEST(MasterSessionBindingTest, CommandsQueuedInAnEndedSessionOpenNothingInTheNext) {
  auto certs = MasterCerts::Make();
  MasterDouble master(certs);
  auto gwp = StartUnder(certs, master.Address(), {}, {{"timeout", {{"cmd", 14000}, {"long_cmd", 14000}}}});
  auto& gw = *gwp;
  AllowAll(gw);
  ASSERT_TRUE(master.WaitSession());
  MuteListener mute;
  ASSERT_NE(mute.Port(), 0);
  qnex::connect::ConnectRequest connect;
  connect.mutable_connectinfo()->set_ipaddr("127.0.0.1");
  connect.mutable_connectinfo()->set_port(mute.Port());
  // The commands naming no device that run at once.
  constexpr std::uint32_t kPlaces = 16;
  for (std::uint32_t i = 0; i < kPlaces; ++i) {
    auto cmd = Wrap(connect);
    cmd.set_requestid(80000 + i);
    ASSERT_TRUE(master.Send(cmd));
  }
  // Every place waits for the address now.
  std::this_thread::sleep_for(500ms);
  const auto waitingSince = std::chrono::steady_clock::now();
  qnex::event::SubscribeRealtimeLogRequest events;
  events.set_queuesize(4);
  auto cmd = Wrap(events);
  cmd.set_requestid(80100);
  ASSERT_TRUE(master.Send(cmd));
  qnex::connect::SubscribeStatusRequest status;
  status.set_queuesize(4);
  cmd = Wrap(status);
  cmd.set_requestid(80101);
  ASSERT_TRUE(master.Send(cmd));
  std::this_thread::sleep_for(300ms);
  master.EndCommandStream();
  ASSERT_TRUE(master.WaitSession(2, 40s));
  const auto second = std::to_string(master.Subscriptions().back().sessionID);

  // The device time-outs pass (the threads come free) and the queued
  // commands have had their turn.
  std::this_thread::sleep_until(waitingSince + 14s + 4s);
  EXPECT_EQ(master.OpenRelays(), 0);
  for (const auto& meta : master.RelayMeta()) EXPECT_NE(meta, second) << "a relay opened in the next session";
  EXPECT_FALSE(master.WaitReply(80100, 10ms));
  EXPECT_FALSE(master.WaitReply(80101, 10ms));
  EXPECT_EQ(gw.Log().find("Start handling event log"), std::string::npos);
  EXPECT_EQ(gw.Log().find("Start handling device status"), std::string::npos);
  // The next session answers its own commands.
  auto reply = master.Call(Wrap(qnex::connect::GetDeviceListRequest()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sessionid(), master.Subscriptions().back().sessionID);
  EXPECT_EQ(reply->response().type_url(), "velorin.sdk/qnex.connect.GetDeviceListResponse");
}

// A master whose connections reach their maximum age sends GOAWAY: the
// channel leaves READY while the command stream goes on over the old
// connection for the grace period. Every command sent on it meanwhile is
// run on the device and answered; when the grace ends the master closes the
// connection, the session ends, and the next one comes and answers.
TEST(MasterGoAwayTest, TheStreamGoesOnAfterGoAwayAndTheNextSessionFollowsItsEnd) {
  auto certs = MasterCerts::Make();
  MasterDouble master(certs, {.maxConnectionAge = 1500ms, .maxConnectionAgeGrace = 14s});
  auto gwp = StartUnder(certs, master.Address());
  auto& gw = *gwp;
  AllowAll(gw);
  ASSERT_TRUE(master.WaitSession());
  const auto opened = std::chrono::steady_clock::now();
  const auto firstID = master.Subscriptions().back().sessionID;
  auto dev = ConnectDevice(gw, 9801);
  ASSERT_TRUE(WaitConnected(gw, {dev.get()}));
  const auto before = logReads(*dev);

  qnex::event::GetLogRequest getLog;
  getLog.set_deviceid(9801);
  getLog.set_maxnumoflog(1);
  auto cmd = Wrap(getLog);
  // From past the connection's age for 10 s and more, one every 100 ms.
  std::this_thread::sleep_until(opened + 2s);
  std::vector<std::uint32_t> sent;
  for (std::uint32_t reqID = 97000; std::chrono::steady_clock::now() < opened + 12500ms; ++reqID) {
    cmd.set_requestid(reqID);
    ASSERT_TRUE(master.Send(cmd)) << "the stream ended " << reqID - 97000 << " commands after the GOAWAY";
    sent.push_back(reqID);
    std::this_thread::sleep_for(100ms);
  }
  std::size_t answered = 0;
  for (auto id : sent) {
    auto reply = master.WaitReply(id, 10s);
    ASSERT_TRUE(reply) << "command " << id << " of " << sent.size() << " got no answer";
    qnex::event::GetLogResponse logs;
    EXPECT_TRUE(ResponseOf(*reply, &logs)) << reply->ShortDebugString();
    EXPECT_EQ(reply->sessionid(), firstID);
    ++answered;
  }
  std::printf("Commands answered on the stream after the GOAWAY: %zu of %zu\n", answered, sent.size());
  EXPECT_GE(sent.size(), 80u);
  EXPECT_GE(logReads(*dev) - before, sent.size());
  EXPECT_EQ(master.Subscriptions().size(), 1u) << "the session ended while its stream went on";
  EXPECT_EQ(gw.Log().find("the command is dropped"), std::string::npos);

  // The grace ends: the master closes the connection, and the next session
  // starts after the usual pause.
  ASSERT_TRUE(master.WaitSession(2, 40s));
  const auto next = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - opened);
  std::printf("The next session came %lld s after the first opened\n", static_cast<long long>(next.count()));
  EXPECT_LT(next, 15s + 10s + 10s);
  cmd.set_requestid(97999);
  ASSERT_TRUE(master.Send(cmd));
  auto reply = master.WaitReply(97999, 10s);
  ASSERT_TRUE(reply);
  qnex::event::GetLogResponse logs;
  EXPECT_TRUE(ResponseOf(*reply, &logs)) << reply->ShortDebugString();
  EXPECT_EQ(reply->sessionid(), master.Subscriptions().back().sessionID);
}

}  // namespace
}  // namespace relvane::test
