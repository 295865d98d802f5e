// What one master can make the gateway hold, end to end: the real gateway
// under a master double with gRPC's default server settings, simulated
// devices, and what the gateway's process holds and logs meanwhile.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gateway/master/response/response.h"
#include "gateway/service/multi.h"
#include "proto/command/event/data/event.h"
#include "proto/packet/cmd/cmd.h"
#include "service/connect/connect.pb.h"
#include "service/device/device.grpc.pb.h"
#include "service/event/event.grpc.pb.h"
#include "service/user/user.grpc.pb.h"
#include "tests/support/call.h"
#include "tests/support/devices.h"
#include "tests/support/master.h"
#include "tests/support/process.h"
#include "tests/support/tcp_proxy.h"
#include "tools/devsim/events.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using qnex::master::CommandRequest;
using qnex::master::CommandResponse;

// Times the lines holding `text` occur in the log.
std::size_t countOf(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// A gateway started with freed memory given back at once (the address
// sanitizer otherwise holds it in quarantine), so that RSS shows what is held.
std::unique_ptr<Gateway> startMeasured(const MasterCerts& certs, const std::string& address,
                                       const nlohmann::json& patch = nlohmann::json::object()) {
  const auto env = UnquarantinedEnv();
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan ? asan : "";
  ::setenv("ASAN_OPTIONS", env.at("ASAN_OPTIONS").c_str(), 1);
  auto gw = StartUnder(certs, address, {}, patch);
  if (asan) {
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  return gw;
}

// A master on gRPC's default settings lets a connection that sends it no
// data ping at most every 5 minutes: a gateway that pinged more often lost
// its session after a minute and a half. An idle session lasts.
TEST(MasterKeepAliveTest, IdleSessionWithADefaultMasterLasts) {
  Linked link;
  ASSERT_TRUE(link.master.WaitSession());
  const auto first = link.master.Subscriptions().back().sessionID;
  const auto end = std::chrono::steady_clock::now() + 160s;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(link.master.Subscriptions().size(), 1u) << "the idle session ended: " << link.gw.Log();
    std::this_thread::sleep_for(1s);
  }
  auto reply = link.master.Call(qnex::master::CommandRequest(Wrap(qnex::connect::GetDeviceListRequest())));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sessionid(), first);
  EXPECT_EQ(link.gw.Log().find("Cannot receive a command from the gateway"), std::string::npos);
}

// Relays the master ends (at once, with an error before any header or with
// its response) give their place back at once, quiet ones too: the session
// takes more of them than it holds at a time, and relays that the master
// reads work afterwards. A relay the master answers is an ordinary end,
// logged at info level, never as an error; one it refuses with an error
// stays an error.
TEST(MasterRelayEndTest, RelaysTheMasterEndsGiveTheirPlaceBack) {
  Linked link;
  auto& master = link.master;
  AllowAll(link.gw);
  ASSERT_TRUE(master.WaitSession());
  qnex::connect::SubscribeStatusRequest status;
  status.set_queuesize(4);
  // A filter no device matches: the relay never gets an event.
  qnex::event::SubscribeRealtimeLogRequest quiet;
  quiet.set_queuesize(4);
  quiet.add_deviceids(424242);
  for (auto mode : {MasterDouble::RelayMode::kAbort, MasterDouble::RelayMode::kFinish}) {
    SCOPED_TRACE(mode == MasterDouble::RelayMode::kAbort ? "aborted" : "finished");
    master.SetRelayMode(mode);
    const auto logBefore = link.gw.Log().size();
    for (int i = 0; i < 550; ++i) {
      for (const google::protobuf::Message* req : {static_cast<const google::protobuf::Message*>(&status),
                                                    static_cast<const google::protobuf::Message*>(&quiet)}) {
        auto reply = master.Call(Wrap(*req), 30s);
        ASSERT_TRUE(reply) << i;
        auto e = ErrorOf(*reply);
        ASSERT_FALSE(e) << i << ": " << e->msg();
      }
    }
    // Every relay of the round has ended by the time its place was taken
    // again; its line comes as it ends. A relay refused with an error is
    // mostly logged as an error: its end races with the relay's own cancel,
    // which makes its status a cancel now and then.
    const std::string statusOrdinary = "The master has ended the status relay";
    const std::string statusError = "Cannot send the status via gateway";
    const std::string eventOrdinary = "The master has ended the event log relay. Close the log channel";
    const std::string eventError = "Cannot send the event log via gateway. Close the log channel";
    const auto count = [&](const std::string& a, const std::string& b) {
      const auto round = link.gw.Log().substr(logBefore);
      return countOf(round, a) + countOf(round, b);
    };
    EXPECT_TRUE(Eventually([&] { return count(statusOrdinary, statusError) >= 550; }, 10s));
    EXPECT_TRUE(Eventually([&] { return count(eventOrdinary, eventError) >= 550; }, 10s));
    std::this_thread::sleep_for(200ms);
    const auto round = link.gw.Log().substr(logBefore);
    EXPECT_EQ(count(statusOrdinary, statusError), 550u) << "one line per relay";
    EXPECT_EQ(count(eventOrdinary, eventError), 550u) << "one line per relay";
    if (mode == MasterDouble::RelayMode::kFinish) {
      EXPECT_EQ(countOf(round, "[ERRO]"), 0u);
    } else {
      EXPECT_GE(countOf(round, statusError) + countOf(round, eventError), 1000u);
    }
  }
  EXPECT_EQ(master.Subscriptions().size(), 1u);

  master.SetRelayMode(MasterDouble::RelayMode::kRead);
  qnex::event::SubscribeRealtimeLogRequest events;
  events.set_queuesize(16);
  auto reply = master.Call(Wrap(events));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(ErrorOf(*reply)) << ErrorOf(*reply)->msg();
  auto dev = ConnectDevice(link.gw, 7301);
  ASSERT_TRUE(WaitStatus(link.gw, 7301, qnex::connect::TCP_CONNECTED));
  using proto::command::event::data::EventCode;
  proto::command::event::data::VL2Event ev{.ID = 5, .Timestamp = 1700000005, .DeviceID = 7301,
                                           .Code = static_cast<EventCode>(0x1000)};
  ASSERT_TRUE(tools::devsim::PushEvent(*dev, ev));
  EXPECT_TRUE(Eventually([&] { return !master.Events().empty(); }));
}

// An event relay that the master does not read, and a real-time stream of
// the gateway's own whose client does not read, with small queues while a
// device sends events: the first dropped event of each is logged, then at
// most one line per channel every 10 seconds, which says how many were
// dropped since.
TEST(MasterRelayLogTest, UnreadQueuesLogAFewLines) {
  Linked link;
  auto& master = link.master;
  auto& gw = link.gw;
  AllowAll(gw);
  ASSERT_TRUE(master.WaitSession());
  auto dev = ConnectDevice(gw, 7401);
  ASSERT_TRUE(WaitStatus(gw, 7401, qnex::connect::TCP_CONNECTED));

  qnex::event::SubscribeRealtimeLogRequest sub;
  sub.set_queuesize(4);
  auto reply = master.Call(Wrap(sub));
  ASSERT_TRUE(reply);
  qnex::event::SubscribeRealtimeLogResponse relay;
  ASSERT_TRUE(ResponseOf(*reply, &relay));
  master.StopReadingRelays(true);

  auto stub = qnex::event::Event::NewStub(gw.Channel());
  grpc::ClientContext ctx;
  qnex::event::SubscribeRealtimeLogRequest own;
  own.set_queuesize(4);
  auto stream = stub->SubscribeRealtimeLog(&ctx, own);

  using proto::command::event::data::EventCode;
  proto::command::event::data::VL2Event ev{.ID = 1, .Timestamp = 1700000000, .DeviceID = 7401,
                                           .Code = static_cast<EventCode>(0x1000)};
  const auto pushed = std::chrono::steady_clock::now();
  const auto push = [&](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      ++ev.ID;
      ASSERT_TRUE(tools::devsim::PushEvent(*dev, ev));
    }
  };
  // Lines "Monitoring queue for <channel> is full", by channel.
  const auto linesPerChannel = [&] {
    std::map<std::string, int> n;
    const auto log = gw.Log();
    const std::string head = "Monitoring queue for ";
    for (auto at = log.find(head); at != std::string::npos; at = log.find(head, at + head.size())) {
      const auto chan = at + head.size();
      const auto blank = log.find(' ', chan);
      if (blank != std::string::npos && log.compare(blank, 8, " is full") == 0) ++n[log.substr(chan, blank - chan)];
    }
    return n;
  };
  // Both queues are full long before the 3000th event (the streams' windows
  // take a few hundred).
  push(3000);
  ASSERT_TRUE(Eventually([&] { return linesPerChannel().size() == 2; }, 10s)) << gw.Log();
  std::this_thread::sleep_for(500ms);
  auto lines = linesPerChannel();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - pushed);
  EXPECT_EQ(lines.size(), 2u) << "the relay's channel and the stream's";
  for (const auto& [chan, n] : lines) EXPECT_LE(n, 1 + elapsed.count() / 10) << chan;
  std::printf("Lines of full queues after 3000 events in %lld s: %zu\n", static_cast<long long>(elapsed.count()),
              countOf(gw.Log(), "is full"));

  // After the interval, the next drop says how many went since.
  std::this_thread::sleep_until(pushed + 11s);
  push(20);
  EXPECT_TRUE(gw.WaitForLog(" events dropped since the last warning)", 10s));
  ctx.TryCancel();
}

// Times from a point on.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

// Sends `n` commands for the device (request ids from `firstID`) and waits
// until it has the first 4, which hold its places.
bool takeLine(MasterDouble& master, const tools::devsim::Device& dev, std::uint32_t n, std::uint32_t firstID) {
  qnex::event::GetLogRequest getLog;
  getLog.set_deviceid(dev.ID());
  getLog.set_maxnumoflog(1);
  auto cmd = Wrap(getLog);
  for (std::uint32_t i = 0; i < n; ++i) {
    cmd.set_requestid(firstID + i);
    if (!master.Send(cmd)) return false;
  }
  return dev.WaitForCount([](const auto&) { return true; }, std::min<std::uint32_t>(n, 4));
}

// A silent device holds up only the parts of commands that name it. The
// master sends 36 commands for a silent device and a live one (the silent
// device's line takes 4 at once and 32 waiting): the live device gets all
// 36 at once, a command for two other live devices and a command for the
// live device alone are answered at once, and each of the 36 answers the
// live device's part and reports the silent one's time-out, as its turn
// on the silent device comes.
TEST(MasterPartsEndToEndTest, ASilentDeviceHoldsUpOnlyThePartsForIt) {
  constexpr int kTimeoutMs = 1500;
  // The silent device's link outlives its commands (about 50 s): its
  // keep-alives going unanswered would end it first.
  TimedLink link(kTimeoutMs, 120000);
  auto& master = link.master;
  auto& gw = link.gw;
  ASSERT_TRUE(master.WaitSession());
  auto silent = ConnectDevice(gw, 7101);
  auto live = ConnectDevice(gw, 7002);
  auto other = ConnectDevice(gw, 7003);
  auto another = ConnectDevice(gw, 7004);
  ASSERT_TRUE(WaitConnected(gw, {silent.get(), live.get(), other.get(), another.get()}));
  silent->SetSilent(true);
  constexpr std::uint32_t kMulti = 36;
  auto cmd = Wrap(qnex::device::LockMultiRequest(), {7101, 7002});
  const auto sent = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < kMulti; ++i) {
    cmd.set_requestid(61000 + i);
    ASSERT_TRUE(master.Send(cmd));
  }
  const auto isLock = [](const tools::devsim::Request& r) { return r.Command() == tools::devsim::cmd::kLockDevice; };
  EXPECT_TRUE(live->WaitForCount(isLock, kMulti, std::chrono::milliseconds(kTimeoutMs)))
      << "the live device's parts wait for nothing";
  std::printf("The live device had the %u locks after %lld ms\n", kMulti, static_cast<long long>(since(sent).count()));

  auto asked = std::chrono::steady_clock::now();
  auto reply = master.Call(Wrap(qnex::device::LockMultiRequest(), {7003, 7004}));
  const auto multiWaited = since(asked);
  ASSERT_TRUE(reply);
  qnex::device::LockMultiResponse locked;
  EXPECT_TRUE(ResponseOf(*reply, &locked)) << reply->response().ShortDebugString();
  EXPECT_TRUE(other->State().Locked());
  EXPECT_TRUE(another->State().Locked());

  qnex::event::GetLogRequest getLog;
  getLog.set_deviceid(7002);
  getLog.set_maxnumoflog(1);
  asked = std::chrono::steady_clock::now();
  reply = master.Call(Wrap(getLog));
  const auto singleWaited = since(asked);
  ASSERT_TRUE(reply);
  qnex::event::GetLogResponse logs;
  EXPECT_TRUE(ResponseOf(*reply, &logs)) << reply->response().ShortDebugString();
  std::printf("Behind %u commands for a silent device and a live one: two other live devices answered in %lld ms, "
              "the live one alone in %lld ms\n",
              kMulti, static_cast<long long>(multiWaited.count()), static_cast<long long>(singleWaited.count()));
  EXPECT_LT(multiWaited, std::chrono::milliseconds(kTimeoutMs));
  EXPECT_LT(singleWaited, std::chrono::milliseconds(kTimeoutMs));

  // Four at once on the silent device, then, once they have taken its
  // time-out, one at a time: the last after 33 of its time-outs.
  for (std::uint32_t i = 0; i < kMulti; ++i) {
    auto r = master.WaitReply(61000 + i, 120s);
    ASSERT_TRUE(r) << i;
    auto e = ErrorOf(*r);
    ASSERT_TRUE(e) << r->ShortDebugString();
    EXPECT_EQ(e->msg(), "Cannot lock: rpc error: code = Internal desc = 1 successes, 1 failures") << i;
    ASSERT_EQ(e->deviceerrors_size(), 1) << i;
    EXPECT_EQ(e->deviceerrors(0).deviceid(), 7101u);
    EXPECT_EQ(e->deviceerrors(0).code(), 13);
    EXPECT_NE(e->deviceerrors(0).msg().find("Timeout"), std::string::npos) << e->deviceerrors(0).msg();
  }
  std::printf("The %u commands were answered within %lld ms\n", kMulti, static_cast<long long>(since(sent).count()));
  EXPECT_TRUE(live->State().Locked());
}

// A command's part for a device whose line is full is refused at once and
// reported for that device; the command's other parts go on, and its answer
// waits for nothing else.
TEST(MasterPartsEndToEndTest, APartForAFullLineIsRefusedForItsDeviceAlone) {
  constexpr int kTimeoutMs = 10000;
  TimedLink link(kTimeoutMs, 32000);
  auto& master = link.master;
  auto& gw = link.gw;
  ASSERT_TRUE(master.WaitSession());
  auto silent = ConnectDevice(gw, 7201);
  auto live = ConnectDevice(gw, 7202);
  ASSERT_TRUE(WaitConnected(gw, {silent.get(), live.get()}));
  silent->SetSilent(true);
  // 4 run and 32 wait: the silent device's line is full.
  ASSERT_TRUE(takeLine(master, *silent, 36, 62000));
  const auto asked = std::chrono::steady_clock::now();
  auto reply = master.Call(Wrap(qnex::device::LockMultiRequest(), {7201, 7202}), 60s);
  const auto waited = since(asked);
  ASSERT_TRUE(reply);
  auto e = ErrorOf(*reply);
  ASSERT_TRUE(e) << reply->ShortDebugString();
  EXPECT_EQ(e->code(), 13);
  EXPECT_EQ(e->msg(), "Cannot lock: rpc error: code = Internal desc = 1 successes, 1 failures");
  ASSERT_EQ(e->deviceerrors_size(), 1);
  EXPECT_EQ(e->deviceerrors(0).ShortDebugString(),
            "deviceID: 7201 code: 8 msg: \"Cannot handle the command: device 7201 is busy (more than 32 commands wait "
            "for it)\"");
  EXPECT_TRUE(live->State().Locked());
  EXPECT_LT(waited, std::chrono::milliseconds(kTimeoutMs)) << "the answer waits for no silent part";
  EXPECT_EQ(silent->Requests(tools::devsim::cmd::kLockDevice).size(), 0u);
}

// A command run in parts is answered as its RPC: an operation that writes
// two groups of devices (extended faces first, then plain ones, each with
// its missing devices first) with a device whose part waits for its line,
// a failing device in the first group and a missing one in the second. The
// parts that have room are written at once, the waiting one when its turn
// comes, each once.
TEST(MasterPartsEndToEndTest, ACommandInPartsIsAnsweredAsItsRPC) {
  constexpr int kTimeoutMs = 2000;
  TimedLink link(kTimeoutMs, 32000);
  auto& master = link.master;
  auto& gw = link.gw;
  ASSERT_TRUE(master.WaitSession());
  auto extended = ConnectDevice(gw, 7301, 29);
  auto slow = ConnectDevice(gw, 7302);
  auto plain = ConnectDevice(gw, 7303);
  ASSERT_TRUE(WaitConnected(gw, {extended.get(), slow.get(), plain.get()}));
  extended->SetFault(proto::packet::cmd::VL2_CMD_SET_USER, {.code = 0x105});
  slow->SetSilent(true);
  qnex::user::EnrollMultiRequest enroll;
  for (auto id : {7302u, 7399u, 7301u, 7303u}) enroll.add_deviceids(id);
  enroll.set_overwrite(true);
  enroll.add_users()->mutable_hdr()->set_id("4711");

  auto users = qnex::user::User::NewStub(gw.Channel());
  qnex::user::EnrollMultiResponse resp;
  const auto st = Call(*users, &qnex::user::User::Stub::EnrollMulti, enroll, &resp);
  ASSERT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
  EXPECT_EQ(st.error_message(), "1 successes, 3 failures");
  const auto rpc = gateway::service::GetMultiError(st);
  ASSERT_TRUE(rpc);
  std::vector<std::uint32_t> order;
  for (const auto& e : rpc->deviceerrors()) order.push_back(e.deviceid());
  EXPECT_EQ(order, (std::vector<std::uint32_t>{7301, 7399, 7302})) << "by group, the missing device first";

  const auto isEnroll = [](const tools::devsim::Request& r) { return r.Command() == proto::packet::cmd::VL2_CMD_SET_USER; };
  for (auto* dev : {extended.get(), slow.get(), plain.get()}) dev->ClearLog();
  // The slow device's places are taken: the command's part for it waits.
  ASSERT_TRUE(takeLine(master, *slow, 4, 63000));
  const auto sent = std::chrono::steady_clock::now();
  auto reply = master.Call(Wrap(enroll, {7302, 7399, 7301, 7303}), 60s);
  ASSERT_TRUE(reply);
  auto e = ErrorOf(*reply);
  ASSERT_TRUE(e) << reply->ShortDebugString();
  EXPECT_EQ(e->code(), 13);
  EXPECT_EQ(e->msg(), "Cannot enroll users: " + gateway::master::StatusText(st));
  ASSERT_EQ(e->deviceerrors_size(), rpc->deviceerrors_size());
  for (int i = 0; i < e->deviceerrors_size(); ++i) {
    EXPECT_EQ(WithoutSequence(e->deviceerrors(i).ShortDebugString()),
              WithoutSequence(rpc->deviceerrors(i).ShortDebugString()))
        << i;
  }
  for (auto* dev : {extended.get(), slow.get(), plain.get()}) {
    EXPECT_EQ(dev->Requests(proto::packet::cmd::VL2_CMD_SET_USER).size(), 1u) << dev->ID();
  }
  auto early = plain->WaitFor(isEnroll, 1s);
  auto late = slow->WaitFor(isEnroll, 1s);
  ASSERT_TRUE(early && late);
  std::printf("The parts with room were written after %lld ms, the waiting one after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(early->received - sent).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(late->received - sent).count()));
  EXPECT_LT(early->received, late->received - std::chrono::milliseconds(kTimeoutMs / 2))
      << "the parts with room did not wait for the slow device's line";
}

// Commands of 4 MiB for a device that answers after 8 s fill the command
// budget; the reader waits for room. The master dies (its connection is
// reset): the gateway sees it at once, drops the commands that wait, and
// the next session comes after the usual pause.
TEST(MasterFloodTest, MasterKilledWhileCommandsFillTheBudgetIsSeenAtOnce) {
  auto certs = MasterCerts::Make();
  MasterDouble master(certs);
  const auto& at = master.Address();
  TcpProxy proxy(static_cast<std::uint16_t>(std::stoi(at.substr(at.rfind(':') + 1))));
  auto gwp = StartUnder(certs, "127.0.0.1:" + std::to_string(proxy.Port()), {},
                        {{"timeout", {{"cmd", 20000}, {"long_cmd", 20000}}}});
  auto& gw = *gwp;
  AllowAll(gw);
  ASSERT_TRUE(master.WaitSession());
  auto dev = ConnectDevice(gw, 9351);
  ASSERT_TRUE(WaitStatus(gw, 9351, qnex::connect::TCP_CONNECTED));
  tools::devsim::Fault slow;
  slow.delay = 8s;
  dev->SetFault(slow);
  const auto before = dev->Requests().size();

  qnex::event::GetLogRequest getLog;
  getLog.set_deviceid(9351);
  getLog.set_maxnumoflog(1);
  auto cmd = Wrap(getLog);
  cmd.mutable_request()->mutable_value()->append(std::string("\x7a\x80\x80\x80\x02", 5) + std::string(4 << 20, 'f'));
  // The commands past the budget stay in the transport: the master's
  // writes wait, until it dies.
  constexpr std::uint32_t kCommands = 64;
  std::atomic<std::uint32_t> sent{0};
  std::thread sender([&master, &sent, cmd]() mutable {
    for (std::uint32_t i = 0; i < kCommands; ++i) {
      cmd.set_requestid(90000 + i);
      if (!master.Send(cmd)) return;
      ++sent;
    }
  });
  // The budget takes 32 of them (8 MiB counted each); then the gateway
  // reads no more, and the master's writes stop once the connection's
  // buffers are full.
  const auto stalled = [&] {
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < end) {
      const auto now = sent.load();
      std::this_thread::sleep_for(1500ms);
      if (now >= 32 && now < kCommands && sent.load() == now) return true;
    }
    return false;
  };
  const bool reached = Eventually([&] { return dev->Requests().size() > before; }, 20s) && stalled();

  // The connection is reset first; what the gateway sees depends on that
  // alone, so the master's own shutdown is not counted in the time it takes.
  const auto killed = std::chrono::steady_clock::now();
  const auto atKill = dev->Requests().size();
  proxy.Cut();
  const bool ended = gw.WaitForLog("Cannot receive a command from the gateway", 30s);
  const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  master.Kill();
  sender.join();
  ASSERT_TRUE(reached) << "the device got the first commands, and the budget is full";
  ASSERT_TRUE(ended);
  std::printf("The end of the session was seen %lld ms after the master died\n", static_cast<long long>(seen.count()));
  EXPECT_LT(seen, 3s);

  master.Start();
  ASSERT_TRUE(master.WaitSession(2, 40s));
  const auto next = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_LT(next, 20s) << "the next session follows the 10-second pause";
  auto reply = master.Call(Wrap(qnex::connect::GetDeviceListRequest()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->response().type_url(), "velorin.sdk/qnex.connect.GetDeviceListResponse");

  // The device's time-out passes: what ran when the master died went to the
  // device, what waited never does. The device's four lanes may have taken
  // the next four in the moment before the end was seen, no more.
  std::this_thread::sleep_until(killed + 22s);
  EXPECT_LE(dev->Requests().size() - atKill, 4u);
  // Only replies of commands that reached the device fail to go out: those
  // in progress at the cut, and any that started in that moment.
  EXPECT_LE(countOf(gw.Log(), "Cannot send the response"), 4u + (dev->Requests().size() - atKill));
  // The commands that waited are dropped where they waited, in one line.
  EXPECT_EQ(countOf(gw.Log(), "The session of the command has ended: the command is dropped"), 0u);
  EXPECT_EQ(countOf(gw.Log(), "The session has ended: "), 1u);
  const auto log = gw.Log();
  const auto line = log.find("The session has ended: ");
  ASSERT_NE(line, std::string::npos);
  EXPECT_GE(std::stoul(log.substr(line + 23, 8)), 20u) << log.substr(line, 80);
}

// With no thread to be had, a command that would wait for its device is
// refused saying why, and nothing reaches the device; the gateway's own
// lists, which need no thread, are answered all the same. Once threads can
// be had again, the same session serves the device's commands.
TEST(MasterSessionThreadsTest, WithoutThreadsOnlyCommandsThatNeedOneAreRefused) {
  TempDir dir;
  const std::string noThreads = dir.File("no-threads");
  auto certs = MasterCerts::Make();
  MasterDouble master(certs);
  auto gwp = StartUnder(certs, master.Address(), {}, nlohmann::json::object(),
                        {{"RELVANE_FAIL_THREAD_STARTS", noThreads}});
  auto& gw = *gwp;
  AllowAll(gw);
  ASSERT_TRUE(master.WaitSession());
  auto dev = ConnectDevice(gw, 9401);
  ASSERT_TRUE(WaitStatus(gw, 9401, qnex::connect::TCP_CONNECTED));

  { std::ofstream(noThreads) << "1"; }
  qnex::device::LockMultiRequest lock;
  auto reply = master.Call(Wrap(lock, {9401}), 10s);
  ASSERT_TRUE(reply);
  auto e = ErrorOf(*reply);
  ASSERT_TRUE(e) << reply->ShortDebugString();
  EXPECT_EQ(e->code(), 8);
  EXPECT_EQ(e->msg().rfind("Cannot handle the command: Cannot start a thread", 0), 0u) << e->msg();
  reply = master.Call(Wrap(qnex::connect::GetDeviceListRequest()), 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->response().type_url(), "velorin.sdk/qnex.connect.GetDeviceListResponse");
  std::filesystem::remove(noThreads);
  EXPECT_FALSE(dev->State().Locked()) << "the refused command reached the device";

  reply = master.Call(Wrap(lock, {9401}));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(ErrorOf(*reply)) << reply->ShortDebugString();
  EXPECT_TRUE(dev->State().Locked());
  EXPECT_EQ(master.Subscriptions().size(), 1u);
}

// Commands that name very many devices. A list longer than the gateway
// takes is refused before anything is built for its devices, over the
// master and over the RPCs alike; the longest list it takes is counted at
// what it costs, so the commands in progress stay within the budget's share
// of memory.
TEST(MasterFloodTest, LongDeviceListsAreRefusedOrCountedAtTheirCost) {
  auto certs = MasterCerts::Make();
  MasterDouble master(certs);
  auto gwp = startMeasured(certs, master.Address());
  auto& gw = *gwp;
  AllowAll(gw);
  ASSERT_TRUE(master.WaitSession());
  const auto pid = GatewayPid(gw);
  ASSERT_GT(pid, 0);
  PeakRSS peak(pid);
  const auto ids = [](std::uint32_t n) {
    std::vector<std::uint32_t> out(n);
    for (std::uint32_t i = 0; i < n; ++i) out[i] = 10'000'000 + i;
    return out;
  };
  constexpr std::uint32_t kTooMany = 1'000'000;
  constexpr std::uint32_t kMost = 65'536;
  constexpr std::uint32_t kCommands = 8;
  qnex::device::LockMultiRequest lock;

  struct Case {
    std::uint32_t ids;
    std::string msg;
    int deviceErrors;
  };
  const std::vector<Case> cases = {
      {kTooMany, "Cannot lock: rpc error: code = InvalidArgument desc = Too many device IDs: 1000000 > 65536", 0},
      {kMost, "Cannot lock: rpc error: code = NotFound desc = No device found", static_cast<int>(kMost)},
  };
  std::uint32_t request = 95000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids);
    auto cmd = Wrap(lock, ids(c.ids));
    const std::uint32_t first = request;
    // Sent from a thread of their own: what the gateway does not read yet
    // holds the master's writes.
    std::thread sender([&master, cmd, first]() mutable {
      for (std::uint32_t i = 0; i < kCommands; ++i) {
        cmd.set_requestid(first + i);
        if (!master.Send(cmd)) return;
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    for (std::uint32_t i = 0; i < kCommands; ++i) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto reply = master.WaitReply(first + i, std::max(left, std::chrono::milliseconds(1)));
      if (!reply) {
        ADD_FAILURE() << "no reply to " << i;
        continue;
      }
      auto e = ErrorOf(*reply);
      if (!e) {
        ADD_FAILURE() << reply->response().type_url();
        continue;
      }
      EXPECT_EQ(e->code(), 13);
      EXPECT_EQ(e->msg(), c.msg);
      EXPECT_EQ(e->deviceerrors_size(), c.deviceErrors);
    }
    sender.join();
    request += kCommands;
  }

  // The same lists from a client of the RPC port, several at once.
  std::vector<std::thread> clients;
  std::atomic<int> refused{0}, notFound{0};
  for (std::uint32_t i = 0; i < kCommands; ++i) {
    clients.emplace_back([&, i] {
      auto stub = qnex::device::Device::NewStub(gw.Channel());
      qnex::device::LockMultiRequest req;
      const auto list = ids(i % 2 == 0 ? kTooMany : kMost);
      req.mutable_deviceids()->Add(list.begin(), list.end());
      qnex::device::LockMultiResponse resp;
      auto ctx = Ctx(180s);
      auto st = stub->LockMulti(ctx.get(), req, &resp);
      if (st.error_code() == grpc::StatusCode::INVALID_ARGUMENT &&
          st.error_message() == "Too many device IDs: 1000000 > 65536") {
        ++refused;
      } else if (st.error_code() == grpc::StatusCode::NOT_FOUND) {
        ++notFound;
      } else {
        ADD_FAILURE() << st.error_code() << " " << st.error_message();
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused.load(), static_cast<int>(kCommands / 2));
  EXPECT_EQ(notFound.load(), static_cast<int>(kCommands / 2));

  peak.Stop();
  RecordProperty("rss_growth_mb", static_cast<int>(peak.GrowthMB()));
  std::printf("RSS with long device lists: idle %ld MB, +%ld MB at the peak\n", peak.IdleMB(), peak.GrowthMB());
  EXPECT_LT(peak.GrowthMB(), 256 + 100);
}

}  // namespace
}  // namespace relvane::test
