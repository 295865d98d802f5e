// A call's waits end with the call, end to end: the real gateway, simulated
// devices that never answer, and clients (or a master) that stop waiting.
// What the call held (its request bytes, its device's places, its thread)
// goes back at once, and calls for other devices never wait behind it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "proto/packet/cmd/cmd.h"
#include "service/device/device.grpc.pb.h"
#include "service/event/event.grpc.pb.h"
#include "service/time/time.grpc.pb.h"
#include "service/user/user.grpc.pb.h"
#include "tests/support/devices.h"
#include "tests/support/master.h"
#include "tools/devsim/user.h"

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
// within 1.5 s (the client's own timer, which ends the call on its side, may
// fire late on a loaded machine; the device would answer only at its 30 s
// time-out).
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
  // How late after its deadline a call may be seen to end.
  constexpr auto kLate = 500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A deadline counts only when it passed after the upload had reached the
    // device and the large one had been refused: on a slower machine the
    // case runs again with twice the time.
    for (auto end = c.end;; end *= 2) {
      ASSERT_LT(end, 10 * c.end) << "the upload never reached the device before its deadline";
      const auto uploadsBefore = silent->Requests(cmd::VL2_CMD_UPDATE_FIRMWARE).size();
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + (c.cancel ? 60s : end));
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
      const bool arrived = Eventually(
          [&] { return silent->Requests(cmd::VL2_CMD_UPDATE_FIRMWARE).size() > uploadsBefore; },
          c.cancel ? 10s : end);
      // The waiting upload holds its bytes: the large one does not fit.
      std::optional<grpc::Status> refused;
      if (arrived) refused = bigUpload(5s);
      if (!c.cancel && (!arrived || Clock::now() >= begun + end)) {
        // Its deadline may have come first: this try does not count.
        (void)call.get();
        ASSERT_TRUE(Eventually([&] { return bigUpload(10s).ok(); }));
        continue;
      }
      ASSERT_TRUE(arrived);
      EXPECT_EQ(refused->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused->error_message();
      if (c.cancel) {
        std::this_thread::sleep_until(begun + end);
        ctx.TryCancel();
      }
      auto st = call.get();
      const auto ended = Clock::now();
      EXPECT_EQ(st.error_code(), c.cancel ? grpc::StatusCode::CANCELLED : grpc::StatusCode::DEADLINE_EXCEEDED)
          << st.error_message();
      if (!c.cancel) {
        EXPECT_LT(ended - begun, end + kLate) << Seconds(ended - begun);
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
        EXPECT_LT(admitted - begun, end + kLate) << "the call's work ran on past its end";
      }
      std::printf("%s: ended after %s; a large upload was taken %s later\n", c.name, Seconds(ended - begun).c_str(),
                  Seconds(admitted - ended).c_str());
      EXPECT_EQ(silent->Requests(cmd::VL2_CMD_UPDATE_FIRMWARE).size(), uploadsBefore + 1) << "sent once, never again";
      break;
    }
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

// A device whose network stalls: it stops reading, with a small receive
// buffer, so a 16 MiB firmware upload (no deadline) on its link cannot be
// written, and whatever else is sent to the device waits in the gateway's
// queue for that link until it reads again, 3 s after the stall began.
class StalledLink {
 public:
  static constexpr std::size_t kUploadBytes = 16u << 20;

  // The gateway's options for a stall: the link's write deadline (the
  // command time-out's) far beyond the stall, which on a slow machine lasts
  // past the usual 5 s before the test lets the devices read again.
  static GatewayOptions Settings(GatewayOptions opts = {}) {
    opts.config_patch["timeout"]["cmd"] = 120000;
    return opts;
  }

  // A device as a stalled one is made: its receive buffer small (64 KiB).
  static devsim::Options Options(const Gateway& gw, std::uint32_t id) {
    auto o = DeviceOptions(gw, id);
    o.misbehave.receiveBuffer = 64 * 1024;
    return o;
  }

  // Stops the devices' reads and starts the upload to them (one device: the
  // single-device call; more: one call on all of them); returns once it is
  // being written.
  StalledLink(const Gateway& gw, std::vector<devsim::Device*> devices)
      : devices_(std::move(devices)), stub_(qnex::device::Device::NewStub(gw.Channel())) {
    for (auto* d : devices_) d->PauseReading(true);
    std::string image(kUploadBytes, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + i / 65536);
    image_ = image;
    upload_ = std::async(std::launch::async, [this, image = std::move(image)] {
      if (devices_.size() == 1) {
        qnex::device::UpgradeFirmwareRequest req;
        req.set_deviceid(devices_.front()->ID());
        req.set_firmwaredata(image);
        qnex::device::UpgradeFirmwareResponse resp;
        return stub_->UpgradeFirmware(&ctx_, req, &resp);
      }
      qnex::device::UpgradeFirmwareMultiRequest req;
      for (auto* d : devices_) req.add_deviceids(d->ID());
      req.set_firmwaredata(image);
      qnex::device::UpgradeFirmwareMultiResponse resp;
      return stub_->UpgradeFirmwareMulti(&ctx_, req, &resp);
    });
    // The upload is being written once the devices' receive buffers fill:
    // whatever is sent to them later waits behind it.
    for (auto* d : devices_) {
      EXPECT_TRUE(Eventually([d] { return d->UnreadBytes() >= 32 * 1024; }, 60s))
          << "the upload to " << d->ID() << " has not begun: " << d->UnreadBytes() << " bytes unread";
    }
    stalled_ = Clock::now();
  }

  // Ends the upload's call, by its client's cancel, while its request is
  // being written (a deadline short enough to end it in time could, on a
  // slow machine, end it before the gateway has begun to write it).
  void Cancel() {
    cancelled_ = true;
    ctx_.TryCancel();
  }

  // How the upload's call ended: answered once the devices read again, or
  // cancelled.
  grpc::Status UploadEnd() {
    if (!ended_) ended_ = upload_.get();
    return *ended_;
  }

  // Lets the devices read again 3 s after the stall began; the upload then
  // ends (if it was not cancelled), and each device holds it whole.
  void Resume() {
    std::this_thread::sleep_until(stalled_ + 3s);
    for (auto* d : devices_) d->PauseReading(false);
    auto st = UploadEnd();
    if (cancelled_) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED) << st.error_message();
    } else {
      EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    }
    for (auto* d : devices_) {
      EXPECT_TRUE(Eventually([d] { return !d->State().Firmware().empty(); }, 30s)) << d->ID();
      const auto fw = d->State().Firmware();
      ASSERT_EQ(fw.size(), 1u) << d->ID();
      EXPECT_EQ(fw.front().data.size(), kUploadBytes) << d->ID();
      EXPECT_TRUE(std::equal(fw.front().data.begin(), fw.front().data.end(), image_.begin(), image_.end(),
                             [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
          << "the upload to " << d->ID() << " arrived changed";
    }
  }

 private:
  std::vector<devsim::Device*> devices_;
  std::unique_ptr<qnex::device::Device::Stub> stub_;
  grpc::ClientContext ctx_;
  bool cancelled_ = false;
  std::string image_;
  std::future<grpc::Status> upload_;
  std::optional<grpc::Status> ended_;
  Clock::time_point stalled_;
};

// How the client of a call ended it: its deadline, or a cancel.
struct EndBy {
  const char* name;
  bool cancel;
};
constexpr EndBy kEnds[] = {{"its deadline", false}, {"its client's cancel", true}};

// What the test means to have happened before a call's end (its request
// sent to the devices that take it at once, say); none when it can not be
// seen from outside (a request that waits in a link's queue).
using Ready = std::function<bool()>;

// How a call ended, and whether what the test meant to come first had come
// before its end.
struct Ended {
  grpc::Status status;
  bool inTime = true;
};

// A unary call ended by its deadline or by its client's cancel, on a thread
// of its own. The cancel comes once `ready` holds (or after 0.3 s without
// one). A deadline does not wait: whether `ready` held before it passed is
// told, and a call that ended before does not count.
template <typename Start>
std::future<Ended> EndedCall(const EndBy& end, Start start, std::chrono::milliseconds deadline = 500ms,
                             Ready ready = {}) {
  return std::async(std::launch::async, [end, start, deadline, ready] {
    grpc::ClientContext ctx;
    const auto begun = Clock::now();
    ctx.set_deadline(std::chrono::system_clock::now() + (end.cancel ? 60s : deadline));
    std::atomic<bool> done{false};
    Clock::time_point readyAt = Clock::time_point::max();
    std::thread watch([&] {
      if (!ready) {
        readyAt = begun;
        if (end.cancel) {
          std::this_thread::sleep_for(300ms);
          ctx.TryCancel();
        }
        return;
      }
      while (!done.load() && !ready()) std::this_thread::sleep_for(2ms);
      if (ready()) readyAt = Clock::now();
      if (end.cancel) ctx.TryCancel();
    });
    Ended out;
    out.status = start(&ctx);
    done = true;
    watch.join();
    out.inTime = end.cancel ? readyAt != Clock::time_point::max() : readyAt < begun + deadline;
    return out;
  });
}

// The ids of calls ended each way in kEnds: `ended`, the calls that count;
// `uncounted`, calls whose deadline passed before what the test meant to
// come first had come (each tried again with twice the time).
struct EndedIDs {
  std::vector<std::string> ended;
  std::vector<std::string> uncounted;
};

// One call `call(id, ctx)` ended by each way in kEnds, one after the other
// (the second would otherwise wait for the first's record lock, and never
// reach the link's queue), each with its id `prefix-deadline` or
// `prefix-cancelled` (a try again of a deadline's gets `-2`, `-3`...).
// `ready(id)`: what is meant to come before the call's end (see Ready).
template <typename Call>
EndedIDs EndEachWay(const std::string& prefix, const Call& call,
                    const std::function<bool(const std::string&)>& ready = {}) {
  EndedIDs ids;
  for (const auto& end : kEnds) {
    auto deadline = 500ms;
    for (int attempt = 1;; ++attempt) {
      const std::string id =
          prefix + (end.cancel ? "cancelled" : "deadline") + (attempt > 1 ? fmt::format("-{}", attempt) : "");
      const Ready ok = ready ? Ready([&ready, id] { return ready(id); }) : Ready();
      auto got = EndedCall(
                     end, [&call, id](grpc::ClientContext* ctx) { return call(id, ctx); }, deadline, ok)
                     .get();
      EXPECT_EQ(got.status.error_code(),
                end.cancel ? grpc::StatusCode::CANCELLED : grpc::StatusCode::DEADLINE_EXCEEDED)
          << id << ": " << got.status.error_message();
      if (got.inTime) {
        ids.ended.push_back(id);
        break;
      }
      ids.uncounted.push_back(id);
      EXPECT_FALSE(end.cancel) << id << ": what was to come before the cancel never came";
      if (end.cancel || attempt == 5) break;
      deadline *= 2;
    }
  }
  return ids;
}

// Calls whose requests could only wait in the gateway's queue for a device's
// link, behind a 16 MiB upload the stalled device does not take, end by
// their deadline or their client's cancel: the device, reading again, never
// receives them (a door opened, a database cleared after the client was told
// its call ended would be done twice by a client that tries again). The
// upload ahead arrives whole; a call after it is sent and answered.
TEST(CallEndTest, ARequestStillQueuedWhenItsCallEndsNeverReachesTheDevice) {
  Gateway gw(StalledLink::Settings());
  gw.Start();
  AllowAll(gw);
  auto dev = std::make_unique<devsim::Device>(StalledLink::Options(gw, 6401));
  ASSERT_TRUE(dev->Connect("127.0.0.1", gw.DevicePort()));
  ASSERT_TRUE(WaitConnected(gw, {dev.get()}));
  auto users = qnex::user::User::NewStub(gw.Channel());
  const auto enrol = [&](const std::string& id, grpc::ClientContext* ctx) {
    qnex::user::EnrollRequest req;
    req.set_deviceid(6401);
    req.add_users()->mutable_hdr()->set_id(id);
    qnex::user::EnrollResponse resp;
    return users->Enroll(ctx, req, &resp);
  };
  const auto store = dev->State().Slot<devsim::UserStore>();
  // What the device learns of the gateway once (its capabilities) is asked
  // before the stall: the enrolments below have one request each.
  ASSERT_TRUE(enrol("before", Ctx().get()).ok());
  dev->ClearLog();

  StalledLink stall(gw, {dev.get()});
  const auto ended = EndEachWay("L-", enrol).ended;
  stall.Resume();
  // A call after them goes out and is answered: anything still on the link
  // has been written by then.
  ASSERT_TRUE(enrol("after", Ctx().get()).ok());
  for (const auto& id : ended) EXPECT_FALSE(store->Get(id)) << id << " was enrolled after its call had ended";
  EXPECT_TRUE(store->Get("after"));
  const auto sent = dev->Requests(cmd::VL2_CMD_SET_USER);
  EXPECT_EQ(sent.size(), 1u) << "enrolments sent after the stall began: only the one after it";
  for (const auto& r : dev->Requests()) {
    EXPECT_TRUE(r.Command() == cmd::VL2_CMD_UPDATE_FIRMWARE || r.Command() == cmd::VL2_CMD_SET_USER ||
                r.Command() == cmd::VL2_CMD_KEEP_ALIVE)
        << "unexpected request " << r.Command();
  }
}

// A call on several devices (EnrollMulti on four) ends, by its deadline or
// its client's cancel, while two of its devices' links are stalled behind a
// 16 MiB upload: the other two, whose requests went out at once, are
// enrolled; the stalled two, whose requests had not begun, never receive
// them, and hold the upload whole.
TEST(CallEndTest, AFanOutEndedMidWayReachesNoDeviceWhoseRequestHadNotBegun) {
  Gateway gw(StalledLink::Settings());
  gw.Start();
  AllowAll(gw);
  std::vector<std::unique_ptr<devsim::Device>> stalled, idle;
  for (std::uint32_t id : {6501u, 6502u}) {
    stalled.push_back(std::make_unique<devsim::Device>(StalledLink::Options(gw, id)));
    ASSERT_TRUE(stalled.back()->Connect("127.0.0.1", gw.DevicePort()));
  }
  for (std::uint32_t id : {6503u, 6504u}) idle.push_back(ConnectDevice(gw, id));
  std::vector<devsim::Device*> all;
  for (auto& d : stalled) all.push_back(d.get());
  for (auto& d : idle) all.push_back(d.get());
  for (auto* d : all) ASSERT_TRUE(WaitConnected(gw, {d}));
  auto users = qnex::user::User::NewStub(gw.Channel());
  const auto enrol = [&](const std::string& id, grpc::ClientContext* ctx) {
    qnex::user::EnrollMultiRequest req;
    for (auto* d : all) req.add_deviceids(d->ID());
    req.add_users()->mutable_hdr()->set_id(id);
    qnex::user::EnrollMultiResponse resp;
    return users->EnrollMulti(ctx, req, &resp);
  };
  ASSERT_TRUE(enrol("before", Ctx().get()).ok());
  for (auto* d : all) d->ClearLog();

  StalledLink stall(gw, {stalled[0].get(), stalled[1].get()});
  // Each call ends once its requests to the free devices have gone out: the
  // cancel waits for them; a deadline that passed before counts not.
  const auto ids = EndEachWay("M-", enrol, [&](const std::string& id) {
    return std::all_of(idle.begin(), idle.end(),
                       [&](const auto& d) { return d->State().template Slot<devsim::UserStore>()->Get(id).has_value(); });
  });
  stall.Resume();
  ASSERT_TRUE(enrol("after", Ctx().get()).ok());
  for (auto* d : all) {
    SCOPED_TRACE(d->ID());
    const bool wasStalled = d == stalled[0].get() || d == stalled[1].get();
    const auto store = d->State().Slot<devsim::UserStore>();
    for (const auto& id : ids.ended) {
      EXPECT_EQ(store->Get(id).has_value(), !wasStalled)
          << id << (wasStalled ? " reached a device whose request had not begun" : " did not reach a free device");
    }
    std::size_t uncountedSent = 0;
    for (const auto& id : ids.uncounted) {
      if (wasStalled) {
        EXPECT_FALSE(store->Get(id)) << id << " reached a device whose request had not begun";
      }
      uncountedSent += store->Get(id).has_value() ? 1 : 0;
    }
    EXPECT_TRUE(store->Get("after"));
    EXPECT_EQ(d->Requests(cmd::VL2_CMD_SET_USER).size(), wasStalled ? 1u : 1u + ids.ended.size() + uncountedSent);
  }
}

// A request whose first byte was written when its call ended is written
// whole, however slowly its device reads, and its bytes count against the
// request budget until it has been. A 16 MiB upload (counted 32 MiB of a
// 40 MiB budget) to a device that has stopped reading is cancelled by its
// client while it is being written; until the device has read it, an 8 MiB upload to another device
// (counted 16 MiB) does not fit beside it and is refused; once the device
// has read it whole, the same upload is taken. Calls ended behind it leave
// nothing of theirs counted.
TEST(CallEndTest, ARequestBegunBeforeItsCallEndedCountsUntilItIsWritten) {
  GatewayOptions opts;
  opts.config_patch = {{"rpc_server", {{"max_request_bytes", 40 << 20}}}};
  Gateway gw(StalledLink::Settings(opts));
  gw.Start();
  AllowAll(gw);
  auto dev = std::make_unique<devsim::Device>(StalledLink::Options(gw, 6701));
  ASSERT_TRUE(dev->Connect("127.0.0.1", gw.DevicePort()));
  auto other = ConnectDevice(gw, 6702);
  ASSERT_TRUE(WaitConnected(gw, {dev.get(), other.get()}));
  auto stub = qnex::device::Device::NewStub(gw.Channel());
  const auto upload = [&](std::uint32_t id, std::size_t bytes, grpc::ClientContext* ctx) {
    qnex::device::UpgradeFirmwareRequest req;
    req.set_deviceid(id);
    req.mutable_firmwaredata()->assign(bytes, 'p');
    qnex::device::UpgradeFirmwareResponse resp;
    return stub->UpgradeFirmware(ctx, req, &resp);
  };
  const auto probe = [&] { return upload(6702, 8u << 20, Ctx(30s).get()); };

  StalledLink stall(gw, {dev.get()});
  stall.Cancel();
  const auto st = stall.UploadEnd();
  ASSERT_EQ(st.error_code(), grpc::StatusCode::CANCELLED) << st.error_message();
  // Calls behind it, ended by their deadline or their client's cancel
  // (1 MiB each, counted 2 MiB): they leave the link with their end.
  for (const auto& end : kEnds) {
    auto behind =
        EndedCall(end, [&](grpc::ClientContext* ctx) { return upload(6701, 1u << 20, ctx); }).get().status;
    EXPECT_EQ(behind.error_code(), end.cancel ? grpc::StatusCode::CANCELLED : grpc::StatusCode::DEADLINE_EXCEEDED)
        << behind.error_message();
  }
  for (int i = 0; i < 2; ++i) {
    auto refused = probe();
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
        << "an upload was taken while the ended call's request was still being written: " << refused.error_code()
        << " " << refused.error_message();
    EXPECT_NE(refused.error_message().find("Too many request bytes in progress"), std::string::npos)
        << refused.error_message();
    std::this_thread::sleep_for(300ms);
  }
  stall.Resume();
  grpc::Status taken;
  EXPECT_TRUE(Eventually([&] { return (taken = probe()).ok(); }, 20s))
      << "once the request was written, nothing is left counted: " << taken.error_code() << " "
      << taken.error_message();
  EXPECT_EQ(dev->Requests(cmd::VL2_CMD_UPDATE_FIRMWARE).size(), 1u) << "an ended call's upload reached the device";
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
