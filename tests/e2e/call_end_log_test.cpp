// A call's end as the log and the client see it, end to end: calls on many
// slow devices that their clients end early (a deadline, a cancel) answer
// DEADLINE_EXCEEDED or CANCELLED as the client chose, write one line each
// about it, naming the end as it was, and no error; the replies their
// devices send later are dropped without an error either.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
#include <set>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/generic/generic_stub.h>

#include "proto/command/event/data/event.h"
#include "service/connect/connect.grpc.pb.h"
#include "service/device/device.grpc.pb.h"
#include "service/event/event.grpc.pb.h"
#include "service/time/time.grpc.pb.h"
#include "tests/support/devices.h"
#include "tests/support/interface.h"
#include "tests/support/tcp_proxy.h"
#include "tools/devsim/events.h"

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
    // The gateway writes each line as the call returns, which may be after
    // its client has seen the end: wait for the lines (a machine slower than
    // a fixed pause made this count short).
    const std::size_t want = byDeadline ? static_cast<std::size_t>(kCalls) : static_cast<std::size_t>(kCalls) * 9 / 10;
    (void)Eventually([&] { return CountOf(LinesFrom(gw->Log(), before), logged) >= want; }, 20s);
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

// Streams of one kind, of one client over one connection (through a proxy
// the test can cut, as the kernel does when a client's process dies). Its
// library either takes every message as it comes (the gateway writes to them
// all along) or, once each stream has had its first message, stops reading
// (the gateway's writes to them then wait for the client). One form for
// every stream kind: the request goes as bytes.
class ClientStreams {
 public:
  ClientStreams(const Gateway& gw, const TcpProxy& proxy, const std::string& method,
                const google::protobuf::Message& req, int n, bool take)
      : take_(take), calls_(static_cast<std::size_t>(n)) {
    const auto bytes = req.SerializeAsString();
    grpc::Slice slice(bytes);
    request_ = grpc::ByteBuffer(&slice, 1);
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = gw.CACertPEM();
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetSslTargetNameOverride("localhost");
    stub_ = std::make_unique<grpc::GenericStub>(grpc::CreateCustomChannel(
        fmt::format("ipv4:127.0.0.1:{}", proxy.Port()), grpc::SslCredentials(ssl), args));
    poller_ = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) {
        const auto i = reinterpret_cast<std::uintptr_t>(tag) >> 2;
        const auto what = reinterpret_cast<std::uintptr_t>(tag) & 3;
        auto& c = calls_[i];
        if (what == kStarted && ok) {
          // The request goes once the call has started (the two share one
          // batch of the library's).
          c.call->WriteLast(request_, grpc::WriteOptions(), Tag(i, kWritten));
        } else if (what == kRead && ok) {
          taken_.fetch_add(1, std::memory_order_relaxed);
          std::lock_guard l(mu_);
          if (c.first) {
            c.first = false;
            ++open_;
            cv_.notify_all();
          }
          if (take_) {
            c.call->Read(&c.msg, Tag(i, kRead));
          } else {
            c.held = true;
          }
        } else if (what == kRead) {
          c.call->Finish(&c.end, Tag(i, kFinished));
        } else if (what == kFinished) {
          std::lock_guard l(mu_);
          ++finished_;
          cv_.notify_all();
        }
      }
    });
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      auto& c = calls_[i];
      c.call = stub_->PrepareCall(&c.ctx, method, &cq_);
      c.call->StartCall(Tag(i, kStarted));
      c.call->Read(&c.msg, Tag(i, kRead));
    }
  }
  ~ClientStreams() {
    Cancel();
    (void)WaitFinished(60s);
    cq_.Shutdown();
    poller_.join();
  }
  // Waits until every stream has had its first message.
  bool WaitOpen(std::chrono::seconds within) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, within, [&] { return open_ == calls_.size(); });
  }
  std::uint64_t Taken() const { return taken_.load(); }
  void Cancel() {
    for (auto& c : calls_) c.ctx.TryCancel();
    FinishHeld();
  }
  // The end of the streams that read no more is asked for (a stream still
  // read learns it by its read).
  void FinishHeld() {
    std::lock_guard l(mu_);
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      auto& c = calls_[i];
      if (!c.held) continue;
      c.held = false;
      c.call->Finish(&c.end, Tag(i, kFinished));
    }
  }
  bool WaitFinished(std::chrono::seconds within) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, within, [&] { return finished_ == calls_.size(); });
  }

 private:
  static constexpr std::uintptr_t kStarted = 0, kWritten = 1, kRead = 2, kFinished = 3;
  static void* Tag(std::size_t i, std::uintptr_t what) { return reinterpret_cast<void*>(i << 2 | what); }
  struct Call {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
    grpc::ByteBuffer msg;
    grpc::Status end;
    bool first = true;  // under mu_
    bool held = false;  // under mu_: no read waits, no end asked for
  };
  const bool take_;
  grpc::ByteBuffer request_;
  std::unique_ptr<grpc::GenericStub> stub_;
  grpc::CompletionQueue cq_;
  std::vector<Call> calls_;
  std::thread poller_;
  std::atomic<std::uint64_t> taken_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t open_ = 0;
  std::size_t finished_ = 0;
};

// Runs `step` over and over on a thread of its own until it goes.
class Repeat {
 public:
  explicit Repeat(std::function<void()> step) : thread_([this, step = std::move(step)] {
      while (!stop_.load()) step();
    }) {}
  ~Repeat() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client whose streams the gateway is writing to ends them, by cancelling
// each or by going away (its connection cut): an ordinary end, logged once
// per stream at info level, and no error line, whether or not a write to the
// stream was under way as it ended. (A write that failed as its client went
// was once logged as an error, "Cannot send the event. Close the log channel:
// the stream is closed", for some streams of a client that left with many.)
// Each kind of stream: real-time streams while devices push events, status
// streams while a device comes and goes.
TEST_F(CallEndLogTest, StreamsTheirClientEndsWriteNoErrorLine) {
  ASSERT_NO_FATAL_FAILURE(Start(4, 0ms));
  TcpProxy proxy(gw->RPCPort());
  struct Row {
    std::string name;
    std::string method;
    std::function<std::unique_ptr<google::protobuf::Message>()> request;
    int streams;
    bool take;  // the client reads all along; else it stops after the first message
    bool cut;   // the connection is cut; else every stream is cancelled
    std::string ended;  // the line of each end
    bool opening = false;  // ended as they open
    bool frozen = false;   // the client's connection stops carrying anything first (a paused process)
  };
  const auto realtime = [] {
    auto req = std::make_unique<qnex::event::SubscribeRealtimeLogRequest>();
    req->set_queuesize(65536);
    return req;
  };
  const auto status = [] {
    auto req = std::make_unique<qnex::connect::SubscribeStatusRequest>();
    req->set_queuesize(65536);
    return req;
  };
  const std::string rtEnd = "The client has ended the realtime monitoring";
  const std::string statusEnd = "The client has ended the status subscription";
  const std::string rt = "/qnex.event.Event/SubscribeRealtimeLog";
  const std::string st = "/qnex.connect.Connect/SubscribeStatus";
  const std::vector<Row> rows = {
      {"real-time, read, cancelled", rt, realtime, 1000, true, false, rtEnd},
      {"real-time, read, client gone", rt, realtime, 1000, true, true, rtEnd},
      {"real-time, not read, cancelled", rt, realtime, 1000, false, false, rtEnd},
      {"real-time, not read, client gone", rt, realtime, 1000, false, true, rtEnd},
      {"status, read, cancelled", st, status, 300, true, false, statusEnd},
      {"status, read, client gone", st, status, 300, true, true, statusEnd},
      {"real-time, client paused, then gone", rt, realtime, 1000, false, true, rtEnd, false, true},
      {"real-time, cancelled as they open", rt, realtime, 1000, true, false, rtEnd, true},
      {"real-time, client gone as they open", rt, realtime, 1000, true, true, rtEnd, true},
  };
  std::uint32_t eventID = 0;
  std::uint32_t comer = kFirst + 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool events = row.method.find("Realtime") != std::string::npos;
    // What the streams carry, all along.
    std::unique_ptr<Repeat> traffic;
    if (events) {
      traffic = std::make_unique<Repeat>([&] {
        for (auto& d : devs) {
          proto::command::event::data::VL2Event e{.ID = ++eventID, .Timestamp = 1700000000 + eventID,
                                                  .DeviceID = d->GetOptions().id,
                                                  .Code = static_cast<proto::command::event::data::EventCode>(0x1000)};
          (void)devsim::PushEvent(*d, e);
        }
        std::this_thread::sleep_for(1ms);
      });
    } else {
      traffic = std::make_unique<Repeat>([&, id = ++comer] {
        auto d = ConnectDevice(*gw, id);
        std::this_thread::sleep_for(20ms);
      });
    }
    auto req = row.request();
    const auto before = gw->Log().size();
    auto streams = std::make_unique<ClientStreams>(*gw, proxy, row.method, *req, row.streams, row.take);
    std::size_t n = static_cast<std::size_t>(row.streams);
    if (row.opening) {
      // Some have their headers on the way, some are not in place yet (a
      // stream whose client has gone by then subscribes to nothing and is
      // not logged).
      std::this_thread::sleep_for(50ms);
    } else {
      ASSERT_TRUE(streams->WaitOpen(60s)) << "every stream gets messages";
    }
    const auto taken = streams->Taken();
    // A client that stopped reading: its windows fill, and the gateway's
    // writes wait.
    if (!row.opening) std::this_thread::sleep_for(row.take ? 300ms : 2s);
    if (row.frozen) {
      // The gateway's writes stall in its socket, not only in flow control.
      proxy.SetFrozen(true);
      std::this_thread::sleep_for(3s);
    }
    if (row.take && !row.opening) {
      ASSERT_GT(streams->Taken(), taken) << "the gateway writes to the streams as they end";
    }
    if (row.cut) {
      proxy.Cut();
      proxy.SetFrozen(false);
      streams->FinishHeld();
    } else {
      streams->Cancel();
    }
    ASSERT_TRUE(streams->WaitFinished(60s));
    if (row.opening) {
      std::this_thread::sleep_for(1s);
      n = CountOf(LinesFrom(gw->Log(), before), "Start realtime monitoring");
    }
    EXPECT_TRUE(Eventually([&] { return CountOf(LinesFrom(gw->Log(), before), row.ended) >= n; }, 20s));
    std::this_thread::sleep_for(300ms);
    traffic.reset();
    streams.reset();
    const auto lines = LinesFrom(gw->Log(), before);
    // Lines of the devices' links (a device that leaves is logged as its
    // link ends) are not about the streams.
    std::string errors;
    std::size_t nErrors = 0;
    for (const auto& l : lines) {
      if (l.find("[ERRO]") == std::string::npos || l.find("[TCP:") != std::string::npos) continue;
      errors += l + "\n";
      ++nErrors;
    }
    EXPECT_EQ(nErrors, 0u) << "error lines:\n" << errors.substr(0, 2000);
    EXPECT_EQ(CountOf(lines, row.ended), n) << "each end once";
  }
}

// Every call on a device, whatever its service, ended by its client while
// its device has not answered: no error or warning line, and the end once,
// at info level, naming the call. The calls are found in the interface
// itself (every unary call with a device id or a list of them), so a call
// added later is covered too; each runs alone with nothing but its device
// set, and one whose request is refused before its device is asked (or that
// waits for nothing) is left out of the count. EnableSSL and EnableSSLMulti
// (whose root CA write once logged its end as an error) are also ended by a
// cancel.
TEST_F(CallEndLogTest, EveryDeviceCallEndedByItsClientWritesNoErrorLine) {
  namespace pb = google::protobuf;
  constexpr std::uint32_t kDevice = kFirst;
  ASSERT_NO_FATAL_FAILURE(Start(1, 2s));
  // Calls answered from the gateway's own tables that would take the device
  // away from the rest of the run.
  const std::set<std::string> skipped = {"qnex.connect.Connect.Disconnect", "qnex.connect.Connect.DisconnectAll",
                                         "qnex.connect.Connect.DeleteAsyncConnection"};
  const std::set<std::string> cancelledToo = {"qnex.connect.Connect.EnableSSL", "qnex.connect.Connect.EnableSSLMulti"};
  struct Row {
    const pb::MethodDescriptor* method;
    bool cancel;
  };
  std::vector<Row> rows;
  for (const auto* method : UnaryCalls([&](const pb::MethodDescriptor* m) {
         const auto* in = m->input_type();
         return !skipped.contains(m->full_name()) &&
                (in->FindFieldByName("deviceID") != nullptr || in->FindFieldByName("deviceIDs") != nullptr);
       })) {
    rows.push_back({method, false});
    if (cancelledToo.contains(method->full_name())) rows.push_back({method, true});
  }
  ASSERT_GT(rows.size(), 100u) << "the interface was not found";
  pb::DynamicMessageFactory factory;
  grpc::GenericStub stub(gw->Channel());
  std::set<std::string> ended;
  std::string failures;
  for (const auto& row : rows) {
    const auto* method = row.method;
    std::unique_ptr<pb::Message> req(factory.GetPrototype(method->input_type())->New());
    const auto* refl = req->GetReflection();
    if (const auto* id = method->input_type()->FindFieldByName("deviceID");
        id != nullptr && id->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT32 && !id->is_repeated()) {
      refl->SetUInt32(req.get(), id, kDevice);
    }
    if (const auto* ids = method->input_type()->FindFieldByName("deviceIDs");
        ids != nullptr && ids->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT32 && ids->is_repeated()) {
      refl->AddUInt32(req.get(), ids, kDevice);
    }
    const auto path = "/" + method->service()->full_name() + "/" + method->name();
    const auto before = gw->Log().size();
    // A call answered at once (refused, or nothing to wait for) ends before
    // the cancel, and the row counts for nothing.
    const auto st = row.cancel ? RawUnaryCall(stub, method, *req, std::chrono::system_clock::now() + 30s, 300ms)
                               : RawUnaryCall(stub, method, *req, std::chrono::system_clock::now() + 300ms);
    const auto expected = row.cancel ? grpc::StatusCode::CANCELLED : grpc::StatusCode::DEADLINE_EXCEEDED;
    if (st.error_code() != expected) continue;
    // The end is logged as the call returns: give the gateway a moment.
    const std::string end = row.cancel ? "Cancelled: the client cancelled the call before it was done"
                                       : "Deadline exceeded: the client's deadline passed before the call was done";
    (void)Eventually([&] { return CountOf(LinesFrom(gw->Log(), before), end) > 0; }, 2s);
    std::this_thread::sleep_for(50ms);
    const auto lines = LinesFrom(gw->Log(), before);
    std::string bad;
    for (const auto& l : lines) {
      if (l.find("[ERRO]") != std::string::npos || l.find("[WARN]") != std::string::npos) bad += "\n  " + l;
    }
    std::size_t ends = 0;
    for (const auto& l : lines) {
      if (l.find(end) != std::string::npos && l.find(path) != std::string::npos) ++ends;
    }
    if (!bad.empty() || ends != 1) {
      failures += fmt::format("\n{}{}: {} end lines{}", path, row.cancel ? " (cancelled)" : "", ends, bad);
    }
    ended.insert(method->full_name() + (row.cancel ? " cancelled" : ""));
  }
  EXPECT_TRUE(failures.empty()) << failures;
  for (const auto* name : {"qnex.connect.Connect.EnableSSL", "qnex.connect.Connect.EnableSSLMulti",
                           "qnex.connect.Connect.EnableSSL cancelled", "qnex.connect.Connect.EnableSSLMulti cancelled"}) {
    EXPECT_TRUE(ended.contains(name)) << name << " was not ended by its client";
  }
  EXPECT_GT(ended.size(), 100u) << "calls ended by their client while their device had not answered";
  EXPECT_TRUE(WaitConnected(*gw, {devs.front().get()}, 1s)) << "the device went away on the way";
  std::printf("%zu calls of %zu ended by their client while their device had not answered\n", ended.size(),
              rows.size());
}

}  // namespace
}  // namespace relvane::test
