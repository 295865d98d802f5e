// A call's end as the log and the client see it, end to end: calls on many
// slow devices that their clients end early (a deadline, a cancel) answer
// DEADLINE_EXCEEDED or CANCELLED as the client chose, write one line each
// about it, naming the end as it was, and no error; the replies their
// devices send later are dropped without an error either.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/device/device.grpc.pb.h"
#include "service/time/time.grpc.pb.h"
#include "tests/support/devices.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
namespace devsim = tools::devsim;

// Unary calls started on the callback API, each ended by its deadline or by
// a cancel from the test; their final codes by call.
class Calls {
 public:
  using Start = std::function<void(grpc::ClientContext*, std::function<void(grpc::Status)>)>;

  // A call with `deadline`; cancelled after `cancelAfter` when that is set.
  void Add(std::chrono::milliseconds deadline, std::optional<std::chrono::milliseconds> cancelAfter, Start start) {
    auto slot = std::make_shared<Slot>();
    slot->ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    {
      std::lock_guard l(mu_);
      ++started_;
      slots_.push_back(slot);
    }
    start(&slot->ctx, [this](grpc::Status st) {
      std::lock_guard l(mu_);
      ++codes_[st.error_code()];
      if (!st.ok()) messages_.push_back(st.error_message());
      ++ended_;
      cv_.notify_all();
    });
    if (cancelAfter) {
      cancels_.emplace_back([slot, after = *cancelAfter] {
        std::this_thread::sleep_for(after);
        slot->ctx.TryCancel();
      });
    }
  }
  bool WaitAll(std::chrono::milliseconds within) {
    std::unique_lock l(mu_);
    const bool all = cv_.wait_for(l, within, [&] { return ended_ == started_; });
    l.unlock();
    for (auto& t : cancels_) t.join();
    cancels_.clear();
    return all;
  }
  std::map<grpc::StatusCode, int> Codes() {
    std::lock_guard l(mu_);
    return codes_;
  }
  std::vector<std::string> Messages() {
    std::lock_guard l(mu_);
    return messages_;
  }

 private:
  struct Slot {
    grpc::ClientContext ctx;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::vector<std::thread> cancels_;
  std::map<grpc::StatusCode, int> codes_;
  std::vector<std::string> messages_;
  int started_ = 0;
  int ended_ = 0;
};

// The lines of `log` from `from` on.
std::vector<std::string> LinesFrom(const std::string& log, std::size_t from) {
  std::vector<std::string> lines;
  std::istringstream in(log.substr(std::min(from, log.size())));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t CountOf(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

class CallEndLogTest : public ::testing::Test {
 protected:
  // A gateway at log level 3 (info: what an operator runs with) and `n`
  // devices that answer every request after `latency`.
  void Start(std::uint32_t n, std::chrono::milliseconds latency) {
    GatewayOptions options;
    options.config_patch = {{"log", {{"level", 3}}}, {"timeout", {{"cmd", 5000}, {"long_cmd", 5000}}}};
    gw = std::make_unique<Gateway>(options);
    gw->Start();
    AllowAll(*gw);
    for (std::uint32_t i = 0; i < n; ++i) {
      auto o = DeviceOptions(*gw, kFirst + i);
      o.replyDelay = latency;
      devs.push_back(std::make_unique<devsim::Device>(o));
      ASSERT_TRUE(devs.back()->Connect("127.0.0.1", gw->DevicePort()));
    }
    for (auto& d : devs) ASSERT_TRUE(d->WaitHandshake(20s));
    for (auto& d : devs) ASSERT_TRUE(WaitConnected(*gw, {d.get()}, 20s));
    device = qnex::device::Device::NewStub(gw->Channel());
    time = qnex::time::Time::NewStub(gw->Channel());
  }

  template <typename Req>
  Req AllDevices() {
    Req req;
    for (std::uint32_t i = 0; i < devs.size(); ++i) req.add_deviceids(kFirst + i);
    return req;
  }

  void StartLockMulti(Calls& calls, std::chrono::milliseconds deadline, std::optional<std::chrono::milliseconds> cancel) {
    calls.Add(deadline, cancel, [this](grpc::ClientContext* ctx, std::function<void(grpc::Status)> done) {
      auto req = std::make_shared<qnex::device::LockMultiRequest>(AllDevices<qnex::device::LockMultiRequest>());
      auto resp = std::make_shared<qnex::device::LockMultiResponse>();
      device->async()->LockMulti(ctx, req.get(), resp.get(), [req, resp, done](grpc::Status st) { done(st); });
    });
  }
  void StartRebootMulti(Calls& calls, std::chrono::milliseconds deadline,
                        std::optional<std::chrono::milliseconds> cancel) {
    calls.Add(deadline, cancel, [this](grpc::ClientContext* ctx, std::function<void(grpc::Status)> done) {
      auto req = std::make_shared<qnex::device::RebootMultiRequest>(AllDevices<qnex::device::RebootMultiRequest>());
      auto resp = std::make_shared<qnex::device::RebootMultiResponse>();
      device->async()->RebootMulti(ctx, req.get(), resp.get(), [req, resp, done](grpc::Status st) { done(st); });
    });
  }
  // A read-modify-write on every device (a lane each): its read ends with
  // the call.
  void StartTimeZoneMulti(Calls& calls, std::chrono::milliseconds deadline,
                          std::optional<std::chrono::milliseconds> cancel) {
    calls.Add(deadline, cancel, [this](grpc::ClientContext* ctx, std::function<void(grpc::Status)> done) {
      auto req = std::make_shared<qnex::time::SetConfigMultiRequest>(AllDevices<qnex::time::SetConfigMultiRequest>());
      req->mutable_config()->set_timezone(3600);
      auto resp = std::make_shared<qnex::time::SetConfigMultiResponse>();
      time->async()->SetConfigMulti(ctx, req.get(), resp.get(), [req, resp, done](grpc::Status st) { done(st); });
    });
  }

  static constexpr std::uint32_t kFirst = 7301;
  std::unique_ptr<Gateway> gw;
  std::vector<std::unique_ptr<devsim::Device>> devs;
  std::unique_ptr<qnex::device::Device::Stub> device;
  std::unique_ptr<qnex::time::Time::Stub> time;
};

// 100 calls over 20 devices that answer after 400 ms, every one ended early
// by its client: a third by a deadline of 100 to 250 ms, a third cancelled
// after 100 to 250 ms, a third of each kind among read-modify-writes. The
// devices' replies all come after their calls have ended. Every call
// answers as its client ended it; the gateway writes no error and no warning
// for any of it, one line per call naming how it ended, and at most a line
// per device link for the late replies; nothing is written per device of a
// call.
TEST_F(CallEndLogTest, CallsEndedEarlyWriteNoErrorAndALinePerCall) {
  constexpr std::uint32_t kDevices = 20;
  constexpr int kCalls = 100;
  ASSERT_NO_FATAL_FAILURE(Start(kDevices, 400ms));
  const auto before = gw->Log().size();
  Calls calls;
  int deadlines = 0, cancels = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto early = std::chrono::milliseconds(100 + (i * 37) % 150);
    const bool byDeadline = i % 2 == 0;
    const auto deadline = byDeadline ? early : 30s;
    const std::optional<std::chrono::milliseconds> cancel =
        byDeadline ? std::nullopt : std::optional<std::chrono::milliseconds>(early);
    (byDeadline ? deadlines : cancels) += 1;
    switch (i % 3) {
      case 0:
        StartLockMulti(calls, deadline, cancel);
        break;
      case 1:
        StartRebootMulti(calls, deadline, cancel);
        break;
      default:
        StartTimeZoneMulti(calls, deadline, cancel);
        break;
    }
    // Spread out, so that no more calls wait for one device's record than
    // the gateway lets wait (16).
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(calls.WaitAll(30s));
  auto codes = calls.Codes();
  EXPECT_EQ(codes[grpc::StatusCode::DEADLINE_EXCEEDED], deadlines);
  EXPECT_EQ(codes[grpc::StatusCode::CANCELLED], cancels);
  // Every device has answered every request it got by now (400 ms each),
  // and the gateway has seen each reply come late.
  std::this_thread::sleep_for(1500ms);
  const auto lines = LinesFrom(gw->Log(), before);
  std::string errors;
  for (const auto& l : lines) {
    if (l.find("[ERRO]") != std::string::npos || l.find("[WARN]") != std::string::npos) errors += l + "\n";
  }
  EXPECT_TRUE(errors.empty()) << errors;
  EXPECT_EQ(CountOf(lines, "waiting for device"), 0u) << "a line per device of an ended call";
  EXPECT_EQ(CountOf(lines, "No such command"), 0u);
  EXPECT_EQ(CountOf(lines, "Packet is not in the command queue"), 0u);
  // One line per call at most (a cancel that the gateway sees only as the
  // call has returned writes none), and a summary per link of the replies
  // dropped.
  const auto ends = CountOf(lines, "Deadline exceeded: ") + CountOf(lines, "Cancelled: ");
  EXPECT_LE(ends, static_cast<std::size_t>(kCalls));
  EXPECT_LE(lines.size(), kCalls + 2 * kDevices + 10) << lines.size() << " lines";
  std::printf("%d calls ended early: %zu lines, %zu of them about a call's end, %zu about late replies\n", kCalls,
              lines.size(), ends, CountOf(lines, "came after"));
}

// A call ended by its deadline is one: 100 LockMulti calls over 50 devices
// that answer after 1 s, each with a deadline of 200 ms, all answer
// DEADLINE_EXCEEDED (never the devices' failures, INTERNAL, which the
// gateway may finish before the client's own timer fires), and the log
// names each of them as a deadline, never as a cancel. Calls the client
// cancels are logged as cancels.
TEST_F(CallEndLogTest, ACallEndedByItsDeadlineIsLoggedAndAnsweredAsADeadline) {
  constexpr std::uint32_t kDevices = 50;
  ASSERT_NO_FATAL_FAILURE(Start(kDevices, 1s));
  for (const bool byDeadline : {true, false}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancel");
    constexpr int kCalls = 100;
    const auto before = gw->Log().size();
    Calls calls;
    for (int i = 0; i < kCalls; ++i) {
      StartLockMulti(calls, byDeadline ? 200ms : 30s,
                     byDeadline ? std::nullopt : std::optional<std::chrono::milliseconds>(200ms));
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(calls.WaitAll(30s));
    auto codes = calls.Codes();
    const auto expected = byDeadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED;
    EXPECT_EQ(codes[expected], kCalls);
    if (codes[expected] != kCalls) {
      for (const auto& m : calls.Messages()) ADD_FAILURE() << m;
    }
    const std::string logged = byDeadline ? "Deadline exceeded: the client's deadline passed" : "Cancelled: the client";
    const std::string other = byDeadline ? "Cancelled: the client" : "Deadline exceeded: the client's deadline passed";
    // The gateway writes each line as the call returns: give it a moment.
    std::this_thread::sleep_for(300ms);
    const auto lines = LinesFrom(gw->Log(), before);
    const auto named = CountOf(lines, logged);
    if (byDeadline) {
      EXPECT_EQ(named, static_cast<std::size_t>(kCalls)) << "calls ended by their deadline logged as such";
    } else {
      // A cancel is seen within the watcher's interval; a call whose wait
      // had already ended otherwise writes nothing.
      EXPECT_GE(named, static_cast<std::size_t>(kCalls) * 9 / 10);
    }
    EXPECT_EQ(CountOf(lines, other), 0u) << "a call's end logged as what it was not";
    EXPECT_EQ(CountOf(lines, "/qnex.device.Device/LockMulti"), named);
    EXPECT_EQ(CountOf(lines, "[ERRO]"), 0u);
  }
}

}  // namespace
}  // namespace relvane::test
