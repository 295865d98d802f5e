// Every wait ends, end to end: calls that wait for a silent device's record
// lock give up at their deadline, their cancel or the gateway's own bound,
// send nothing, and hold no thread that other calls need; a reply awaited on
// a link that closes fails at once; a reset keeps the slave list still while
// it runs; and one request writes a bounded number of log lines however many
// unknown devices it names.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/packet/cmd/cmd.h"
#include "service/connect/connect.grpc.pb.h"
#include "service/device/device.grpc.pb.h"
#include "service/user/user.grpc.pb.h"
#include "service/time/time.grpc.pb.h"
#include "service/voip/voip.grpc.pb.h"
#include "service/wiegand/wiegand.grpc.pb.h"
#include "gateway/service/multi.h"
#include "tests/support/devices.h"
#include "tests/support/interface.h"
#include "tests/support/service_test.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tools::devsim::Device;
using tools::devsim::Fault;
namespace cmd = proto::packet::cmd;

std::string Seconds(Clock::duration d) { return fmt::format("{:.2f} s", std::chrono::duration<double>(d).count()); }

// Calls started without a thread each (the callback API): hundreds of them
// at once cost the test nothing but their state.
class Burst {
 public:
  template <typename Start>
  void Add(std::chrono::milliseconds deadline, Start start) {
    auto call = std::make_shared<Slot>();
    call->ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    {
      std::lock_guard l(mu_);
      ++started_;
      calls_.push_back(call);
    }
    start(&call->ctx, [this, call](grpc::Status st) {
      std::lock_guard l(mu_);
      ++codes_[st.error_code()];
      ++ended_;
      cv_.notify_all();
    });
  }
  bool WaitAll(std::chrono::milliseconds within) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, within, [&] { return ended_ == started_; });
  }
  std::map<grpc::StatusCode, int> Codes() {
    std::lock_guard l(mu_);
    return codes_;
  }

 private:
  struct Slot {
    grpc::ClientContext ctx;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Slot>> calls_;
  std::map<grpc::StatusCode, int> codes_;
  int started_ = 0;
  int ended_ = 0;
};

class WaitBoundsTest : public ::testing::Test {
 protected:
  void StartGateway(int cmdMs = 1500, int longMs = 3000, std::map<std::string, std::string> env = {}) {
    GatewayOptions options;
    options.config_patch = {{"timeout", {{"cmd", cmdMs}, {"long_cmd", longMs}}}};
    options.env = std::move(env);
    gw = std::make_unique<Gateway>(options);
    gw->Start();
    AllowAll(*gw);
    auto channel = gw->Channel();
    user = qnex::user::User::NewStub(channel);
    connect = qnex::connect::Connect::NewStub(channel);
    device = qnex::device::Device::NewStub(channel);
  }

  void ConnectDevices(std::initializer_list<std::uint32_t> ids) {
    for (auto id : ids) {
      devs[id] = ConnectDevice(*gw, id);
      ASSERT_TRUE(devs[id]);
    }
    for (auto id : ids) ASSERT_TRUE(WaitConnected(*gw, {devs[id].get()}));
  }

  grpc::Status DeleteAll(std::uint32_t id, std::chrono::milliseconds deadline = 20s) {
    qnex::user::DeleteAllRequest req;
    req.set_deviceid(id);
    qnex::user::DeleteAllResponse resp;
    auto ctx = Ctx(deadline);
    return user->DeleteAll(ctx.get(), req, &resp);
  }
  void StartDeleteAll(Burst& burst, std::uint32_t id, std::chrono::milliseconds deadline) {
    burst.Add(deadline, [&](grpc::ClientContext* ctx, std::function<void(grpc::Status)> done) {
      auto req = std::make_shared<qnex::user::DeleteAllRequest>();
      auto resp = std::make_shared<qnex::user::DeleteAllResponse>();
      req->set_deviceid(id);
      user->async()->DeleteAll(ctx, req.get(), resp.get(),
                               [req, resp, done = std::move(done)](grpc::Status st) { done(st); });
    });
  }
  std::size_t DeletesReceived(std::uint32_t id) { return devs[id]->Requests(cmd::VL2_CMD_DEL_USER).size(); }
  grpc::Status DeleteAllMulti(const std::vector<std::uint32_t>& ids, grpc::ClientContext* ctx) {
    qnex::user::DeleteAllMultiRequest req;
    for (auto id : ids) req.add_deviceids(id);
    qnex::user::DeleteAllMultiResponse resp;
    auto st = user->DeleteAllMulti(ctx, req, &resp);
    // One device: its own error, as a single call gives it.
    auto detail = gateway::service::GetMultiError(st);
    if (ids.size() != 1 || !detail || detail->deviceerrors_size() != 1) return st;
    return grpc::Status(static_cast<grpc::StatusCode>(detail->deviceerrors(0).code()), detail->deviceerrors(0).msg());
  }
  // Another deletion, with a deadline of 20 s, queued behind the holder: it
  // holds the records once the holder is done, for as long again.
  std::future<grpc::Status> QueuePatientWaiter() {
    auto patient = std::async(std::launch::async, [&] { return DeleteAll(1, 20s); });
    std::this_thread::sleep_for(200ms);
    return patient;
  }

  // Devices 1 and 2; device 1 answers no user deletion, and one deletion
  // (`holder`) holds its user records while it waits for the device.
  void HoldSilentDevice() {
    StartGateway(1500, 3000);
    ConnectDevices({1, 2});
    devs[1]->SetFault(cmd::VL2_CMD_DEL_USER, Fault{.noReply = true});
    holder = std::async(std::launch::async, [&] { return DeleteAll(1); });
    ASSERT_TRUE(devs[1]->WaitForCommand(cmd::VL2_CMD_DEL_USER, 5s));
  }

  std::unique_ptr<Gateway> gw;
  std::map<std::uint32_t, std::unique_ptr<Device>> devs;
  std::future<grpc::Status> holder;
  std::unique_ptr<qnex::user::User::Stub> user;
  std::unique_ptr<qnex::connect::Connect::Stub> connect;
  std::unique_ptr<qnex::device::Device::Stub> device;
};

// A silent device: one write holds its user records while it waits for the
// device, and a patient one waits to do the same; eight callers with short
// deadlines give up at their deadlines and leave the queue; the next caller,
// with no deadline of its own, gives up at the gateway's bound (the
// long-command time-out from its start) naming the busy device; none of
// them sends anything. Once the writes are done, the device is written at
// once again.
TEST_F(WaitBoundsTest, WaitersForABusyRecordGiveUpAndSendNothing) {
  ASSERT_NO_FATAL_FAILURE(HoldSilentDevice());
  auto patient = QueuePatientWaiter();

  std::vector<std::future<std::pair<grpc::Status, Clock::duration>>> shortOnes;
  for (int i = 0; i < 8; ++i) {
    shortOnes.push_back(std::async(std::launch::async, [&] {
      const auto begun = Clock::now();
      auto st = DeleteAll(1, 400ms);
      return std::pair(st, Clock::now() - begun);
    }));
  }
  for (auto& f : shortOnes) {
    auto [st, took] = f.get();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
    EXPECT_LT(took, 1500ms) << Seconds(took);
  }
  // No deadline: the gateway's bound (the long-command time-out, 3 s) ends
  // the wait; the holder's and the patient caller's writes take 6 s.
  grpc::ClientContext noDeadline;
  const auto begun = Clock::now();
  qnex::user::DeleteAllRequest req;
  req.set_deviceid(1);
  qnex::user::DeleteAllResponse resp;
  auto busy = user->DeleteAll(&noDeadline, req, &resp);
  const auto took = Clock::now() - begun;
  EXPECT_EQ(busy.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(busy.error_message(), "device 1 is busy with another write");
  EXPECT_GE(took, 2700ms) << Seconds(took);
  EXPECT_LT(took, 4500ms) << Seconds(took);

  auto held = holder.get();
  EXPECT_EQ(held.error_code(), grpc::StatusCode::INTERNAL) << held.error_message();
  auto patientSt = patient.get();
  EXPECT_EQ(patientSt.error_code(), grpc::StatusCode::INTERNAL) << patientSt.error_message();
  EXPECT_EQ(DeletesReceived(1), 2u) << "only the holder's and the patient caller's writes reached the device";

  // The departed waiters left nothing queued: the next write goes at once.
  devs[1]->ClearFaults();
  const auto again = Clock::now();
  auto st = DeleteAll(1);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_LT(Clock::now() - again, 1s);
  EXPECT_EQ(DeletesReceived(1), 3u);
}

// A Multi call without a deadline: the device whose lock does not come
// within the gateway's bound is reported with that error, the other device
// is written at once.
TEST_F(WaitBoundsTest, AMultiCallReportsTheBusyDeviceOnly) {
  ASSERT_NO_FATAL_FAILURE(HoldSilentDevice());
  auto patient = QueuePatientWaiter();

  qnex::user::DeleteAllMultiRequest req;
  req.add_deviceids(1);
  req.add_deviceids(2);
  qnex::user::DeleteAllMultiResponse resp;
  grpc::ClientContext ctx;
  auto multi = std::async(std::launch::async, [&] { return user->DeleteAllMulti(&ctx, req, &resp); });
  ASSERT_TRUE(devs[2]->WaitForCommand(cmd::VL2_CMD_DEL_USER, 2s)) << "device 2 waited for device 1";
  auto st = multi.get();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "1 successes, 1 failures");
  auto detail = gateway::service::GetMultiError(st);
  ASSERT_TRUE(detail.has_value());
  ASSERT_EQ(detail->deviceerrors_size(), 1);
  EXPECT_EQ(detail->deviceerrors(0).deviceid(), 1u);
  EXPECT_EQ(detail->deviceerrors(0).code(), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  EXPECT_EQ(detail->deviceerrors(0).msg(), "device 1 is busy with another write");
  (void)holder.get();
  (void)patient.get();
  EXPECT_EQ(DeletesReceived(1), 2u);
}

// A caller that gave time waits for it: a write with a deadline of 10 s
// behind a holder that takes longer than the command time-out (1.5 s) gets
// the record once the holder is done and is written after it, single and
// Multi alike.
TEST_F(WaitBoundsTest, AWaiterWithALongDeadlineOutwaitsASlowHolder) {
  StartGateway(1500, 3000);
  ConnectDevices({1});
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi" : "single");
    devs[1]->ClearLog();
    devs[1]->SetFault(cmd::VL2_CMD_DEL_USER, Fault{.delay = 2500ms, .times = 1});
    auto slow = std::async(std::launch::async, [&] { return DeleteAll(1); });
    ASSERT_TRUE(devs[1]->WaitForCommand(cmd::VL2_CMD_DEL_USER, 5s));
    std::this_thread::sleep_for(300ms);
    const auto begun = Clock::now();
    auto ctx = Ctx(10s);
    auto st = multi ? DeleteAllMulti({1}, ctx.get()) : [&] {
      qnex::user::DeleteAllRequest req;
      req.set_deviceid(1);
      qnex::user::DeleteAllResponse resp;
      return user->DeleteAll(ctx.get(), req, &resp);
    }();
    const auto took = Clock::now() - begun;
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message() << " after " << Seconds(took);
    EXPECT_GE(took, 1800ms) << Seconds(took);
    auto slowSt = slow.get();
    EXPECT_TRUE(slowSt.ok()) << slowSt.error_message();
    EXPECT_EQ(DeletesReceived(1), 2u);
  }
}

// A waiter whose client cancels just before the holder is done never
// reaches the device, single and Multi alike: the holder's write is the
// only one the device gets, and the record is free at once afterwards. The
// holder's reply is held by its device until the gateway has ended the
// waiter's call (its log says so), then sent at once: the cancel comes just
// before the grant however slowly the machine runs.
TEST_F(WaitBoundsTest, AWaiterCancelledJustBeforeItsGrantSendsNothing) {
  StartGateway(1500, 3000);
  ConnectDevices({1});
  const std::string cancelled = "Cancelled: the client cancelled the call before it was done";
  const auto countOf = [](const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  };
  for (const bool multi : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", multi ? "multi" : "single", round));
      devs[1]->ClearLog();
      auto release = std::make_shared<std::atomic<bool>>(false);
      devs[1]->SetFault(cmd::VL2_CMD_DEL_USER, Fault{.holdUntil = release, .times = 1});
      auto holding = std::async(std::launch::async, [&] { return DeleteAll(1); });
      auto first = devs[1]->WaitForCommand(cmd::VL2_CMD_DEL_USER, 5s);
      if (!first) *release = true;
      ASSERT_TRUE(first);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 20s);
      const auto before = countOf(gw->Log(), cancelled);
      auto waiter = std::async(std::launch::async, [&] {
        if (multi) return DeleteAllMulti({1}, &ctx);
        qnex::user::DeleteAllRequest req;
        req.set_deviceid(1);
        qnex::user::DeleteAllResponse resp;
        return user->DeleteAll(&ctx, req, &resp);
      });
      // The waiter waits for the record behind the holder.
      std::this_thread::sleep_for(50ms);
      ctx.TryCancel();
      auto st = waiter.get();
      EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED) << st.error_message();
      // (A call cancelled before it reached the gateway is not logged: it
      // never waited, and the bound below passes.)
      (void)Eventually([&] { return countOf(gw->Log(), cancelled) > before; }, 10s);
      *release = true;
      auto held = holding.get();
      EXPECT_TRUE(held.ok()) << held.error_message();
      // Give a write that should not be sent the time to arrive.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(DeletesReceived(1), 1u) << "the cancelled caller's write reached the device";
      // Nothing of the waiter stays queued.
      auto next = DeleteAll(1, 2s);
      EXPECT_TRUE(next.ok()) << next.error_message();
    }
  }
}

// A Multi call that writes by reading first, over more devices than it has
// lanes: 64 devices that take 1.5 s for each answer hold every lane past the
// call's end (its deadline, or its client's cancel), and the last device
// waits for a lane. That device is never written, not even once a lane comes
// free, and a write for it afterwards goes through at once: the call gave
// its record back.
TEST_F(WaitBoundsTest, ADeviceStillWaitingForALaneWhenItsCallEndsIsNotWritten) {
  StartGateway(5000, 10000);
  constexpr std::uint32_t kFirst = 8001;
  const std::uint32_t slow = 64;
  const std::uint32_t quick = kFirst + slow;
  for (std::uint32_t id = kFirst; id <= quick; ++id) devs[id] = ConnectDevice(*gw, id);
  for (std::uint32_t id = kFirst; id <= quick; ++id) ASSERT_TRUE(WaitConnected(*gw, {devs[id].get()}));
  auto time = qnex::time::Time::NewStub(gw->Channel());
  const auto sets = [&](std::uint32_t id) { return devs[id]->Requests(cmd::VL2_CMD_SET_CONFIG).size(); };
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    for (std::uint32_t id = kFirst; id < quick; ++id) {
      devs[id]->SetFault(cmd::VL2_CMD_GET_CONFIG, Fault{.delay = 1500ms, .times = 1});
      devs[id]->SetFault(cmd::VL2_CMD_SET_CONFIG, Fault{.delay = 1500ms, .times = 1});
    }
    const auto before = sets(quick);
    qnex::time::SetConfigMultiRequest req;
    for (std::uint32_t id = kFirst; id <= quick; ++id) req.add_deviceids(id);
    req.mutable_config()->set_timezone(cancel ? 3600 : 7200);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + (cancel ? 20s : 2s));
    auto call = std::async(std::launch::async, [&] {
      qnex::time::SetConfigMultiResponse resp;
      return time->SetConfigMulti(&ctx, req, &resp);
    });
    if (cancel) {
      std::this_thread::sleep_for(1s);
      ctx.TryCancel();
    }
    auto st = call.get();
    EXPECT_EQ(st.error_code(), cancel ? grpc::StatusCode::CANCELLED : grpc::StatusCode::DEADLINE_EXCEEDED);
    // The lanes come free at about 3 s; whatever would follow them has come
    // by 6 s.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(sets(quick), before) << "the device was written for a call that had ended";
    EXPECT_EQ(devs[quick]->Requests(cmd::VL2_CMD_GET_CONFIG).size(),
              devs[quick]->Requests(cmd::VL2_CMD_SET_CONFIG).size());
    qnex::time::SetConfigRequest one;
    one.set_deviceid(quick);
    one.mutable_config()->set_timezone(cancel ? 1200 : 600);
    qnex::time::SetConfigResponse done;
    auto ctx2 = Ctx(3s);
    auto next = time->SetConfig(ctx2.get(), one, &done);
    EXPECT_TRUE(next.ok()) << next.error_message();
    EXPECT_EQ(sets(quick), before + 1);
  }
}

// A Multi call whose lanes can get no thread of their own, because the
// system gives none: with no sequence thread at all its own thread runs the
// devices' sequences; with every thread busy they wait, whole, for the first
// one that comes free. Every call is answered and the gateway stays up.
TEST_F(WaitBoundsTest, AMultiCallIsAnsweredWhenNoThreadCanBeStarted) {
  TempDir dir;
  const std::string noThreads = dir.File("no-threads");
  StartGateway(5000, 10000, {{"RELVANE_FAIL_THREAD_STARTS", noThreads}});
  ConnectDevices({1, 2, 3});
  auto time = qnex::time::Time::NewStub(gw->Channel());
  const auto setZone = [&](std::vector<std::uint32_t> ids, std::int32_t zone) {
    qnex::time::SetConfigMultiRequest req;
    for (auto id : ids) req.add_deviceids(id);
    req.mutable_config()->set_timezone(zone);
    qnex::time::SetConfigMultiResponse resp;
    auto ctx = Ctx(20s);
    return time->SetConfigMulti(ctx.get(), req, &resp);
  };
  const auto sets = [&](std::uint32_t id) { return devs[id]->Requests(cmd::VL2_CMD_SET_CONFIG).size(); };

  // No thread at all.
  { std::ofstream(noThreads) << "1"; }
  auto st = setZone({1, 2}, 600);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(sets(1), 1u);
  EXPECT_EQ(sets(2), 1u);

  // Two threads, both busy with slow devices; then none more to be had.
  std::filesystem::remove(noThreads);
  devs[1]->SetFault(cmd::VL2_CMD_GET_CONFIG, Fault{.delay = 2s, .times = 1});
  devs[2]->SetFault(cmd::VL2_CMD_GET_CONFIG, Fault{.delay = 2s, .times = 1});
  auto slow = std::async(std::launch::async, [&] { return setZone({1, 2}, 1200); });
  ASSERT_TRUE(Eventually([&] {
    return devs[1]->Requests(cmd::VL2_CMD_GET_CONFIG).size() == 2 && devs[2]->Requests(cmd::VL2_CMD_GET_CONFIG).size() == 2;
  }));
  { std::ofstream(noThreads) << "1"; }
  st = setZone({3}, 1800);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(sets(3), 1u);
  auto slowSt = slow.get();
  EXPECT_TRUE(slowSt.ok()) << slowSt.error_message();
  EXPECT_EQ(sets(1), 2u);
  EXPECT_TRUE(gw->Running());
  qnex::connect::GetDeviceListRequest req;
  qnex::connect::GetDeviceListResponse resp;
  auto ctx = Ctx(5s);
  EXPECT_TRUE(connect->GetDeviceList(ctx.get(), req, &resp).ok());
  std::filesystem::remove(noThreads);
}

// A reset whose parent's Wiegand list keeps changing while it waits takes
// its locks again each time, but all its waits together end within one
// bound (the long-command time-out, 3 s) from its start, not one bound per
// try: two writers take turns changing the list, each holding it 1.5 s, and
// the reset, queued between them, finds the list changed at every grant.
TEST_F(WaitBoundsTest, AResetWhoseSlaveListKeepsChangingEndsWithinOneBound) {
  StartGateway(3000, 3000);
  ConnectDevices({1});
  auto wiegand = qnex::wiegand::Wiegand::NewStub(gw->Channel());
  devs[1]->SetFault(cmd::VL2_CMD_ADD_WIEGAND_DEVICE, Fault{.delay = 1500ms});
  std::atomic<bool> stop{false};
  const auto changer = [&](std::uint32_t first) {
    for (std::uint32_t i = 0; !stop; ++i) {
      qnex::wiegand::SetDeviceRequest req;
      req.set_parentdeviceid(1);
      req.add_deviceinfos()->set_deviceid(first + i % 2);
      qnex::wiegand::SetDeviceResponse resp;
      auto ctx = Ctx(20s);
      (void)wiegand->SetDevice(ctx.get(), req, &resp);
    }
  };
  auto one = std::async(std::launch::async, changer, 7001);
  ASSERT_TRUE(devs[1]->WaitForCommand(cmd::VL2_CMD_ADD_WIEGAND_DEVICE, 5s));
  const auto begun = Clock::now();
  auto reset = std::async(std::launch::async, [&] {
    qnex::device::ResetConfigRequest req;
    req.set_deviceid(1);
    qnex::device::ResetConfigResponse resp;
    grpc::ClientContext noDeadline;
    auto st = device->ResetConfig(&noDeadline, req, &resp);
    return std::pair(st, Clock::now() - begun);
  });
  std::this_thread::sleep_for(100ms);
  auto two = std::async(std::launch::async, changer, 7003);
  auto [st, took] = reset.get();
  stop = true;
  EXPECT_TRUE(st.ok() || st.error_code() == grpc::StatusCode::UNAVAILABLE) << st.error_code() << " "
                                                                            << st.error_message();
  EXPECT_LT(took, 4500ms) << "a wait of " << Seconds(took) << " for one bound of 3 s";
  devs[1]->ClearFaults();
  one.get();
  two.get();
}

// Hundreds of callers with short deadlines on one silent device: they hold
// no thread that calls for other devices need. Reads and writes of another
// device are answered at once all through the burst, and none of the
// waiters reaches the device.
TEST_F(WaitBoundsTest, WaitersForOneDeviceDoNotStarveOtherCalls) {
  ASSERT_NO_FATAL_FAILURE(HoldSilentDevice());

  Burst burst;
  for (int i = 0; i < 600; ++i) StartDeleteAll(burst, 1, 1000ms);
  Clock::duration worst{};
  int answered = 0;
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) {
    for (auto call : {0, 1}) {
      const auto begun = Clock::now();
      grpc::Status st;
      if (call == 0) {
        qnex::connect::GetDeviceListRequest req;
        qnex::connect::GetDeviceListResponse resp;
        auto ctx = Ctx(5s);
        st = connect->GetDeviceList(ctx.get(), req, &resp);
      } else {
        st = DeleteAll(2, 5s);
      }
      worst = std::max(worst, Clock::now() - begun);
      EXPECT_TRUE(st.ok()) << (call == 0 ? "GetDeviceList: " : "DeleteAll(2): ") << st.error_code() << " "
                           << st.error_message();
      ++answered;
    }
  }
  ASSERT_TRUE(burst.WaitAll(20s));
  auto codes = burst.Codes();
  int total = 0;
  for (auto [code, n] : codes) {
    total += n;
    EXPECT_TRUE(code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::RESOURCE_EXHAUSTED)
        << code << " x" << n;
  }
  EXPECT_EQ(total, 600);
  EXPECT_GT(answered, 4);
  EXPECT_LT(worst, 1s) << "calls for another device waited " << Seconds(worst);
  (void)holder.get();
  EXPECT_EQ(DeletesReceived(1), 1u) << "a waiter whose caller left reached the device";
}

// A reply awaited on a link that closes fails at once, naming the link, for
// a single exchange, one of a Multi call and a reply of several packets.
TEST_F(WaitBoundsTest, ARepliesWaitEndsWhenItsLinkCloses) {
  StartGateway(5000, 10000);
  struct Case {
    const char* name;
    std::uint16_t command;
    std::function<grpc::Status()> call;
  };
  const Case cases[] = {
      {"single", cmd::VL2_CMD_REBOOT_DEVICE,
       [&] {
         qnex::device::RebootRequest req;
         req.set_deviceid(1001);
         qnex::device::RebootResponse resp;
         auto ctx = Ctx(20s);
         return device->Reboot(ctx.get(), req, &resp);
       }},
      {"multi", cmd::VL2_CMD_REBOOT_DEVICE,
       [&] {
         qnex::device::RebootMultiRequest req;
         req.add_deviceids(1001);
         qnex::device::RebootMultiResponse resp;
         auto ctx = Ctx(20s);
         auto st = device->RebootMulti(ctx.get(), req, &resp);
         auto detail = gateway::service::GetMultiError(st);
         if (!detail || detail->deviceerrors_size() != 1) return st;
         return grpc::Status(static_cast<grpc::StatusCode>(detail->deviceerrors(0).code()),
                             detail->deviceerrors(0).msg());
       }},
      {"several packets", cmd::VL2_CMD_GET_USER,
       [&] {
         qnex::user::GetListRequest req;
         req.set_deviceid(1001);
         qnex::user::GetListResponse resp;
         auto ctx = Ctx(20s);
         return user->GetList(ctx.get(), req, &resp);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devs[1001] = ConnectDevice(*gw, 1001);
    ASSERT_TRUE(WaitConnected(*gw, {devs[1001].get()}));
    devs[1001]->SetFault(c.command, Fault{.delay = 4s});
    const auto begun = Clock::now();
    auto call = std::async(std::launch::async, c.call);
    ASSERT_TRUE(devs[1001]->WaitForCommand(c.command, 5s));
    qnex::connect::DisconnectRequest req;
    req.add_deviceids(1001);
    qnex::connect::DisconnectResponse resp;
    auto ctx = Ctx(5s);
    ASSERT_TRUE(connect->Disconnect(ctx.get(), req, &resp).ok());
    auto st = call.get();
    const auto took = Clock::now() - begun;
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_NE(st.error_message().find("The link to device 1001 at "), std::string::npos) << st.error_message();
    EXPECT_NE(st.error_message().find("closed"), std::string::npos) << st.error_message();
    EXPECT_LT(took, 2500ms) << Seconds(took);
    ASSERT_TRUE(WaitGone(*gw, 1001));
    devs.erase(1001);
  }
}

// A configuration reset of a parent waits while a Wiegand device list is
// being written, and the list stays still while the reset runs: the reset
// reaches the device only after the list change's last write.
TEST_F(WaitBoundsTest, AResetAndAWiegandListChangeLandOneAfterTheOther) {
  StartGateway(5000, 10000);
  ConnectDevices({1});
  auto wiegand = qnex::wiegand::Wiegand::NewStub(gw->Channel());
  devs[1]->SetFault(cmd::VL2_CMD_ADD_WIEGAND_DEVICE, Fault{.delay = 1500ms, .times = 1});
  auto change = std::async(std::launch::async, [&] {
    qnex::wiegand::SetDeviceRequest req;
    req.set_parentdeviceid(1);
    auto* info = req.add_deviceinfos();
    info->set_deviceid(7001);
    qnex::wiegand::SetDeviceResponse resp;
    auto ctx = Ctx(20s);
    return wiegand->SetDevice(ctx.get(), req, &resp);
  });
  ASSERT_TRUE(devs[1]->WaitForCommand(cmd::VL2_CMD_ADD_WIEGAND_DEVICE, 5s));
  qnex::device::ResetConfigRequest reset;
  reset.set_deviceid(1);
  qnex::device::ResetConfigResponse resetResp;
  auto ctx = Ctx(20s);
  auto resetSt = device->ResetConfig(ctx.get(), reset, &resetResp);
  auto changeSt = change.get();
  EXPECT_TRUE(changeSt.ok()) << changeSt.error_message();
  EXPECT_TRUE(resetSt.ok()) << resetSt.error_message();
  // The order the device received them in: the list change's commands, all
  // of them, then the reset.
  std::vector<std::uint16_t> order;
  for (const auto& r : devs[1]->Requests()) {
    if (r.Command() == cmd::VL2_CMD_RESET_CONFIG || r.Command() == cmd::VL2_CMD_RESET_CONFIG_EX ||
        r.Command() == cmd::VL2_CMD_ADD_WIEGAND_DEVICE || r.Command() == cmd::VL2_CMD_SET_CONFIG) {
      order.push_back(r.Command());
    }
  }
  ASSERT_FALSE(order.empty());
  const bool resetLast = order.back() == cmd::VL2_CMD_RESET_CONFIG || order.back() == cmd::VL2_CMD_RESET_CONFIG_EX;
  EXPECT_TRUE(resetLast) << "the reset came in the middle of the list change";
  EXPECT_EQ(std::count_if(order.begin(), order.end(),
                          [](auto c) { return c == cmd::VL2_CMD_RESET_CONFIG || c == cmd::VL2_CMD_RESET_CONFIG_EX; }),
            1);
}

// One request naming thousands of unknown devices writes one line about
// them, not one each.
TEST_F(WaitBoundsTest, UnknownDevicesOfOneRequestMakeOneLogLine) {
  StartGateway();
  ConnectDevices({1});
  auto voip = qnex::voip::VOIP::NewStub(gw->Channel());
  const auto count = [&](const std::string& text) {
    const auto log = gw->Log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const auto before = gw->Log();
  const auto linesBefore = std::count(before.begin(), before.end(), '\n');
  {
    qnex::device::RebootMultiRequest req;
    req.add_deviceids(1);
    for (std::uint32_t id = 100000; id < 105000; ++id) req.add_deviceids(id);
    qnex::device::RebootMultiResponse resp;
    auto ctx = Ctx(30s);
    auto st = device->RebootMulti(ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message().rfind("1 successes, 5000 failures", 0), 0u) << st.error_message();
  }
  {
    qnex::connect::DisconnectRequest req;
    for (std::uint32_t id = 100000; id < 105000; ++id) req.add_deviceids(id);
    qnex::connect::DisconnectResponse resp;
    auto ctx = Ctx(30s);
    (void)connect->Disconnect(ctx.get(), req, &resp);
  }
  {
    qnex::voip::SetConfigMultiRequest req;
    req.add_deviceids(1);
    for (std::uint32_t id = 100000; id < 105000; ++id) req.add_deviceids(id);
    qnex::voip::SetConfigMultiResponse resp;
    auto ctx = Ctx(30s);
    (void)voip->SetConfigMulti(ctx.get(), req, &resp);
  }
  ASSERT_TRUE(gw->WaitForLog("(5000 in all)"));
  std::this_thread::sleep_for(300ms);
  const auto log = gw->Log();
  const auto lines = std::count(log.begin(), log.end(), '\n') - linesBefore;
  EXPECT_LT(lines, 200) << "three requests wrote " << lines << " lines";
  EXPECT_EQ(count("104999"), 0u) << "an unknown device past the first few got a line of its own";
}


// Every call on several devices, given thousands of unknown devices, writes a
// few lines about them, not one each: the services' calls are found in the
// interface itself, so a call added later is covered too.
TEST_F(WaitBoundsTest, EveryMultiCallLogsUnknownDevicesInFewLines) {
  StartGateway();
  ConnectDevices({1});
  namespace pb = google::protobuf;
  const auto methods = UnaryCalls([](const pb::MethodDescriptor* m) {
    const auto* ids = m->input_type()->FindFieldByName("deviceIDs");
    return ids != nullptr && ids->is_repeated();
  });
  ASSERT_GT(methods.size(), 60u) << "the interface was not found";
  pb::DynamicMessageFactory factory;
  grpc::GenericStub stub(gw->Channel());
  constexpr std::uint32_t kUnknown = 3000;
  for (const auto* method : methods) {
    SCOPED_TRACE(method->full_name());
    std::unique_ptr<pb::Message> req(factory.GetPrototype(method->input_type())->New());
    const auto* ids = method->input_type()->FindFieldByName("deviceIDs");
    req->GetReflection()->AddUInt32(req.get(), ids, 1);
    for (std::uint32_t id = 200000; id < 200000 + kUnknown; ++id) req->GetReflection()->AddUInt32(req.get(), ids, id);
    const auto before = gw->Log();
    const auto st = RawUnaryCall(stub, method, *req, std::chrono::system_clock::now() + 30s);
    EXPECT_NE(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    // The log is written by the gateway's process: give it a moment.
    std::this_thread::sleep_for(50ms);
    const auto after = gw->Log();
    const auto added = std::count(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end(), '\n');
    EXPECT_LT(added, 100) << st.error_code() << " " << st.error_message();
  }
}

}  // namespace
}  // namespace relvane::test
