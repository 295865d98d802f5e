// What one client can make the gateway hold, end to end, and that it is
// given back when the client goes: real-time streams it never reads while
// devices push events (which cost another client's stream none of its
// events), streams of a client whose link goes silent, and large uploads it
// sends at once to a device that does not answer. The gateway runs with the sanitizer's quarantine off, so
// that its RSS shows what it holds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "proto/command/event/data/event.h"
#include "proto/packet/cmd/cmd.h"
#include "service/device/device.grpc.pb.h"
#include "service/event/event.grpc.pb.h"
#include "tests/support/devices.h"
#include "tests/support/gateway.h"
#include "tests/support/process.h"
#include "tests/support/tcp_proxy.h"
#include "tools/devsim/events.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
namespace devsim = tools::devsim;
namespace cmd = proto::packet::cmd;

constexpr std::int64_t MiB = 1 << 20;

// A TLS channel to the gateway's RPC server through `port` (a proxy).
std::shared_ptr<grpc::Channel> ChannelVia(const Gateway& gw, std::uint16_t port) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = gw.CACertPEM();
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel(fmt::format("ipv4:127.0.0.1:{}", port), grpc::SslCredentials(ssl), args);
}

// Real-time streams of one client over connections of their own, opened
// through the asynchronous API and never read. A thread polls their queue
// all along, as a client's would: the connections are read as far as flow
// control lets data through, while no message is ever asked for.
class UnreadEventStreams {
 public:
  // Over `proxy` when given, so the test can make the client read nothing
  // at all.
  UnreadEventStreams(const Gateway& gw, int streams, int connections, std::int32_t queueSize,
                     const TcpProxy* proxy = nullptr)
      : calls_(static_cast<std::size_t>(streams)) {
    for (int i = 0; i < connections; ++i)
      stubs_.push_back(qnex::event::Event::NewStub(proxy ? ChannelVia(gw, proxy->Port()) : gw.Channel()));
    poller_ = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) {
        const auto what = reinterpret_cast<std::uintptr_t>(tag) & 3;
        std::lock_guard lock(mu_);
        if (what == kHeaders && ok) ++open_;
        if (what != kStarted) ++done_;
        cv_.notify_all();
      }
    });
    qnex::event::SubscribeRealtimeLogRequest req;
    req.set_queuesize(queueSize);
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      auto& c = calls_[i];
      c.reader = stubs_[i % stubs_.size()]->PrepareAsyncSubscribeRealtimeLog(&c.ctx, req, &cq_);
      c.reader->StartCall(Tag(i, kStarted));
      c.reader->ReadInitialMetadata(Tag(i, kHeaders));
    }
  }
  ~UnreadEventStreams() { Leave(); }

  // Waits until every stream has its headers or its end; how many are open.
  std::size_t WaitOpen(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return done_ >= calls_.size(); });
    return open_;
  }

  // The client goes: every stream cancelled, then its connections closed.
  void Leave() {
    if (left_) return;
    left_ = true;
    for (auto& c : calls_) c.ctx.TryCancel();
    for (std::size_t i = 0; i < calls_.size(); ++i) calls_[i].reader->Finish(&calls_[i].end, Tag(i, kFinished));
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 60s, [&] { return done_ >= 2 * calls_.size(); });
    }
    calls_.clear();
    stubs_.clear();
    cq_.Shutdown();
    poller_.join();
  }

 private:
  static constexpr std::uintptr_t kStarted = 0, kHeaders = 1, kFinished = 2;
  static void* Tag(std::size_t i, std::uintptr_t what) { return reinterpret_cast<void*>(i << 2 | what); }

  struct Call {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientAsyncReader<qnex::event::EventLog>> reader;
    grpc::Status end;
  };
  std::vector<std::unique_ptr<qnex::event::Event::Stub>> stubs_;
  grpc::CompletionQueue cq_;
  std::vector<Call> calls_;
  std::thread poller_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t open_ = 0;
  std::size_t done_ = 0;
  bool left_ = false;
};

// Devices that push real-time events, in turn, about `perSecond` in all,
// until the flood goes.
class EventFlood {
 public:
  EventFlood(std::vector<devsim::Device*> devices, int perSecond) {
    thread_ = std::thread([this, devices = std::move(devices), perSecond] {
      const auto pause = std::chrono::microseconds(1'000'000 / perSecond);
      auto next = std::chrono::steady_clock::now();
      for (std::uint32_t i = 1; !stop_; ++i) {
        auto* dev = devices[i % devices.size()];
        proto::command::event::data::VL2Event e{.ID = i, .Timestamp = 1700000000 + i, .DeviceID = dev->GetOptions().id,
                                                .Code = static_cast<proto::command::event::data::EventCode>(0x1000)};
        (void)devsim::PushEvent(*dev, e);
        pushed_.fetch_add(1);
        next += pause;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~EventFlood() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t Pushed() const { return pushed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> pushed_{0};
  std::thread thread_;
};

// Real-time streams of one client whose library keeps taking every message
// while its application looks at none: a thread per connection asks for each
// stream's next message as soon as one has come, and throws it away. To the
// gateway these are streams that always take what it writes.
class TakenEventStreams {
 public:
  TakenEventStreams(const Gateway& gw, int streams, int connections) : calls_(static_cast<std::size_t>(streams)) {
    for (int i = 0; i < connections; ++i) conns_.push_back(std::make_unique<Conn>(gw.Channel()));
    for (auto& c : conns_) {
      c->poller = std::thread([this, conn = c.get()] {
        void* tag = nullptr;
        bool ok = false;
        while (conn->cq.Next(&tag, &ok)) {
          const auto i = reinterpret_cast<std::uintptr_t>(tag) >> 2;
          const auto what = reinterpret_cast<std::uintptr_t>(tag) & 3;
          auto& call = calls_[i];
          if (what == kRead && ok) {
            taken_.fetch_add(1, std::memory_order_relaxed);
            call.reader->Read(&call.msg, Tag(i, kRead));
          } else if (what == kRead) {
            call.reader->Finish(&call.end, Tag(i, kFinished));
          } else if (what == kFinished) {
            std::lock_guard lock(mu_);
            ++finished_;
            cv_.notify_all();
          }
        }
      });
    }
    qnex::event::SubscribeRealtimeLogRequest req;
    req.set_queuesize(65536);
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      auto& conn = *conns_[i % conns_.size()];
      auto& c = calls_[i];
      c.reader = conn.stub->PrepareAsyncSubscribeRealtimeLog(&c.ctx, req, &conn.cq);
      c.reader->StartCall(Tag(i, kStarted));
      c.reader->Read(&c.msg, Tag(i, kRead));
    }
  }
  ~TakenEventStreams() {
    for (auto& c : calls_) c.ctx.TryCancel();
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 60s, [&] { return finished_ >= calls_.size(); });
    }
    for (auto& c : conns_) c->cq.Shutdown();
    for (auto& c : conns_) c->poller.join();
  }
  std::uint64_t Taken() const { return taken_.load(); }

 private:
  static constexpr std::uintptr_t kStarted = 0, kRead = 1, kFinished = 2;
  static void* Tag(std::size_t i, std::uintptr_t what) { return reinterpret_cast<void*>(i << 2 | what); }
  struct Conn {
    explicit Conn(std::shared_ptr<grpc::Channel> ch) : stub(qnex::event::Event::NewStub(std::move(ch))) {}
    std::unique_ptr<qnex::event::Event::Stub> stub;
    grpc::CompletionQueue cq;
    std::thread poller;
  };
  struct Call {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientAsyncReader<qnex::event::EventLog>> reader;
    qnex::event::EventLog msg;
    grpc::Status end;
  };
  std::vector<Call> calls_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::atomic<std::uint64_t> taken_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t finished_ = 0;
};

// A real-time stream read by a thread of its own as fast as events come.
// What a reader keeps of each event is its own (Seen, under mu_); the thread
// starts once the reader is whole (Start) and stops before it goes (Stop).
class EventReader {
 public:
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  virtual ~EventReader() = default;

  void Stop() {
    if (!thread_.joinable()) return;
    ctx_.TryCancel();
    thread_.join();
    (void)reader_->Finish();
  }

 protected:
  EventReader(const std::shared_ptr<grpc::Channel>& ch, std::int32_t queueSize, std::chrono::seconds life)
      : stub_(qnex::event::Event::NewStub(ch)) {
    ctx_.set_deadline(std::chrono::system_clock::now() + life);
    qnex::event::SubscribeRealtimeLogRequest req;
    req.set_queuesize(queueSize);
    reader_ = stub_->SubscribeRealtimeLog(&ctx_, req);
    reader_->WaitForInitialMetadata();
  }

  void Start() {
    thread_ = std::thread([this] {
      qnex::event::EventLog e;
      while (reader_->Read(&e)) {
        std::lock_guard lock(mu_);
        Seen(e);
        cv_.notify_all();
      }
    });
  }

  virtual void Seen(const qnex::event::EventLog& e) = 0;

  std::mutex mu_;
  std::condition_variable cv_;

 private:
  std::unique_ptr<qnex::event::Event::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<qnex::event::EventLog>> reader_;
  std::thread thread_;
};

// A client that reads its one real-time stream as fast as events come, on
// a connection of its own, and notes the ids (the flood's count) it got in
// a window.
class PromptReader final : public EventReader {
 public:
  explicit PromptReader(const Gateway& gw) : EventReader(gw.Channel(), 65536, 300s) { Start(); }
  ~PromptReader() override { Stop(); }

  void From(std::uint64_t id) {
    std::lock_guard lock(mu_);
    from_ = id;
  }
  void Until(std::uint64_t id) {
    std::lock_guard lock(mu_);
    until_ = id;
  }
  std::uint64_t All() {
    std::lock_guard lock(mu_);
    return all_;
  }
  // Waits until the window's events stop coming; how many it got.
  std::size_t Settle() {
    std::size_t last = SIZE_MAX;
    for (int quiet = 0; quiet < 10;) {
      std::this_thread::sleep_for(200ms);
      std::size_t n = 0;
      {
        std::lock_guard lock(mu_);
        n = ids_.size();
        if (n == until_ - from_) return n;
      }
      quiet = n == last ? quiet + 1 : 0;
      last = n;
    }
    return last;
  }
  // Whether every id of the window came, and how many did not.
  std::size_t Missing() {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(until_ - from_) - ids_.size();
  }
  bool Complete() { return Missing() == 0; }

 private:
  void Seen(const qnex::event::EventLog& e) override {
    ++all_;
    if (e.id() > from_ && e.id() <= until_) ids_.insert(e.id());
  }

  std::uint64_t from_ = UINT64_MAX, until_ = UINT64_MAX, all_ = 0;
  std::set<std::uint64_t> ids_;
};

std::size_t countOf(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// Four devices that push events, ids `first` on; the caller waits for them.
struct Pushers {
  std::vector<std::unique_ptr<devsim::Device>> devices;
  std::vector<devsim::Device*> all;
};

Pushers ConnectPushers(const Gateway& gw, std::uint32_t first) {
  Pushers p;
  for (std::uint32_t id = first; id < first + 4; ++id) {
    p.devices.push_back(ConnectDevice(gw, id));
    p.all.push_back(p.devices.back().get());
  }
  return p;
}

// Hundreds of streams of one client that reads none of them, with a queue of
// the largest size each, while devices push events: what the gateway holds
// for them is bounded by the budget of queued events (4 MiB here) and gRPC's
// state of each stream, not by their queues' sizes. When the client cancels
// them all and closes its connections, while events keep coming, the gateway
// sees every end at once and gives everything back: each stream's place (the
// bound of open streams is exactly their number), and the budget, which a
// new subscriber then gets events from.
// Past a few hundred open streams, new ones are served on further completion
// queues, which the streams' thread looks at between its waits on the first:
// with 700 streams, the ends of those are seen as promptly, and the streams
// opened after them are served there too.
TEST(ClientMemory, UnreadStreamsOfAClientThatLeavesAreFreedAtOnce) {
  struct Case {
    int streams;
    long growthMB;  // the bound on the gateway's growth while they are open
  };
  for (const Case c : {Case{300, 80}, Case{700, 160}}) {
    SCOPED_TRACE(c.streams);
    const std::size_t kStreams = static_cast<std::size_t>(c.streams);
    GatewayOptions opts;
    opts.config_patch = {{"rpc_server", {{"max_streams", kStreams}, {"max_queued_event_bytes", 4 * MiB}}},
                         {"log", {{"level", 3}}}};
    opts.env = UnquarantinedEnv();
    Gateway gw(opts);
    gw.Start();
    AllowAll(gw);
    const Pushers devices = ConnectPushers(gw, 5001);
    const std::vector<devsim::Device*>& pushers = devices.all;
    for (auto* d : pushers) ASSERT_TRUE(WaitConnected(gw, {d}));
    const pid_t pid = GatewayPid(gw);
    ASSERT_GT(pid, 0);

    EventFlood flood(pushers, 4000);
    std::this_thread::sleep_for(1s);
    PeakRSS peak(pid);
    auto streams = std::make_unique<UnreadEventStreams>(gw, c.streams, 4, 65536);
    ASSERT_EQ(streams->WaitOpen(120s), kStreams);
    const auto pushedAtOpen = flood.Pushed();
    std::this_thread::sleep_for(8s);
    const auto offered = flood.Pushed() - pushedAtOpen;
    peak.Stop();
    // Unbounded, the queues would hold every event offered, 16 bytes each per
    // stream (150 MiB for 30,000 events).
    EXPECT_LT(peak.GrowthMB(), c.growthMB) << "RSS " << peak.IdleMB() << " MiB before the streams; " << offered
                                           << " events offered to each of " << kStreams << " streams";

    const std::string ended = "The client has ended the realtime monitoring";
    const auto before = countOf(gw.Log(), ended);
    const auto leftAt = std::chrono::steady_clock::now();
    streams->Leave();
    ASSERT_TRUE(Eventually([&] { return countOf(gw.Log(), ended) - before >= kStreams; }, 15s))
        << countOf(gw.Log(), ended) - before << " of " << kStreams << " ends seen";
    const auto seen = std::chrono::steady_clock::now() - leftAt;
    std::printf(
        "%zu unread streams: RSS +%ld MiB at most with %llu events offered; every end seen %lld ms after "
        "the client left\n",
        kStreams, peak.GrowthMB(), static_cast<unsigned long long>(offered),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(seen).count()));

    // Every place is free: as many streams as before open at once.
    streams = std::make_unique<UnreadEventStreams>(gw, c.streams, 4, 1);
    EXPECT_EQ(streams->WaitOpen(60s), kStreams);
    streams.reset();
    ASSERT_TRUE(Eventually([&] { return countOf(gw.Log(), ended) - before >= 2 * kStreams; }, 15s));
    // And the budget: a subscriber that reads gets the events still coming.
    auto stub = qnex::event::Event::NewStub(gw.Channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    qnex::event::SubscribeRealtimeLogRequest req;
    req.set_queuesize(65536);
    auto reader = stub->SubscribeRealtimeLog(&ctx, req);
    qnex::event::EventLog e;
    int got = 0;
    while (got < 1000 && reader->Read(&e)) ++got;
    EXPECT_EQ(got, 1000);
    ctx.TryCancel();
    while (reader->Read(&e)) {
    }
    (void)reader->Finish();
  }
}

// A client that sends many large uploads at once to a device that does not
// answer: the calls hold their requests only within the budget of request
// bytes (48 MiB here, each upload of 8 MiB counted twice, as decoded and as
// built for the link); the others are refused at once, RESOURCE_EXHAUSTED,
// and the gateway's memory stays bounded. The held ones end by the client's
// cancel once every upload has been refused or has reached the device (a
// time-out of the device's could end them before the last ones arrive on a
// slow machine). Then one upload of the largest size the server takes,
// larger than the whole budget, runs alone and reaches its device whole.
TEST(ClientMemory, LargeUploadsStayWithinTheRequestBudgetAndTheLargestStillGetsThrough) {
  constexpr std::int64_t kBudget = 48 * MiB;
  GatewayOptions opts;
  // Every upload the budget takes waits for the silent device until the
  // test ends it.
  opts.config_patch = {{"rpc_server", {{"max_request_bytes", kBudget}}},
                       {"timeout", {{"upgrade_cmd", 600000}}},
                       {"log", {{"level", 3}}}};
  opts.env = UnquarantinedEnv();
  Gateway gw(opts);
  gw.Start();
  AllowAll(gw);
  auto silent = ConnectDevice(gw, 6001);
  silent->SetFault(cmd::VL2_CMD_UPDATE_FIRMWARE, devsim::Fault{.noReply = true});
  auto o = DeviceOptions(gw, 6002);
  o.handshake.MaxPacketSize = 65536;
  auto target = std::make_unique<devsim::Device>(o);
  ASSERT_TRUE(target->Connect("127.0.0.1", gw.DevicePort()));
  ASSERT_TRUE(target->WaitHandshake(10s));
  ASSERT_TRUE(WaitConnected(gw, {silent.get(), target.get()}));
  const pid_t pid = GatewayPid(gw);
  ASSERT_GT(pid, 0);

  constexpr int kUploads = 12;
  constexpr std::int64_t kImage = 8 * MiB;
  auto stub = qnex::device::Device::NewStub(gw.Channel());
  struct Upload {
    grpc::ClientContext ctx;
    qnex::device::UpgradeFirmwareRequest req;
    qnex::device::UpgradeFirmwareResponse resp;
    grpc::Status end;
  };
  std::vector<std::unique_ptr<Upload>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    auto u = std::make_unique<Upload>();
    u->req.set_deviceid(6001);
    u->req.mutable_firmwaredata()->assign(static_cast<std::size_t>(kImage), static_cast<char>('a' + i));
    u->ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    uploads.push_back(std::move(u));
  }
  PeakRSS peak(pid);
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  for (auto& u : uploads) {
    stub->async()->UpgradeFirmware(&u->ctx, &u->req, &u->resp, [&, call = u.get()](grpc::Status st) {
      std::lock_guard lock(mu);
      call->end = std::move(st);
      ++ended;
      cv.notify_all();
    });
  }
  // Each upload refused, or held and at the device.
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        return ended + static_cast<int>(silent->Requests(cmd::VL2_CMD_UPDATE_FIRMWARE).size()) == kUploads;
      },
      90s));
  for (auto& u : uploads) u->ctx.TryCancel();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ended == kUploads; }));
  }
  peak.Stop();
  const std::string refusal = fmt::format(
      "Too many request bytes in progress: the gateway holds at most {} bytes of requests at a time "
      "(rpc_server.max_request_bytes); try again later",
      kBudget);
  std::map<std::string, int> ends;
  int refused = 0, held = 0;
  for (const auto& u : uploads) {
    ++ends[fmt::format("{} {}", static_cast<int>(u->end.error_code()), u->end.error_message())];
    if (u->end.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED && u->end.error_message() == refusal) ++refused;
    if (u->end.error_code() == grpc::StatusCode::CANCELLED) ++held;
  }
  std::string seen;
  for (const auto& [text, n] : ends) seen += fmt::format("\n  {} x {}", n, text);
  // Two uploads of 8 MiB, counted twice, fit in 48 MiB; a third does not.
  EXPECT_GE(held, 1) << seen;
  EXPECT_LE(held, 2) << seen;
  EXPECT_EQ(refused + held, kUploads) << seen;
  // What arrives at once (96 MiB) is gRPC's before the budget can refuse
  // it; what the calls hold after that stays within the budget. Without
  // the budget all twelve held their image and a copy of it until the
  // device's time-out.
  EXPECT_LT(peak.GrowthMB(), 160) << "RSS " << peak.IdleMB() << " MiB before the uploads" << seen;
  std::printf("%d uploads of 8 MiB at once: RSS +%ld MiB at most%s\n", kUploads, peak.GrowthMB(), seen.c_str());
  uploads.clear();

  // The largest request the server takes: larger than the whole budget, it
  // runs alone, and the device gets every byte of it.
  const std::size_t largest = static_cast<std::size_t>(gw.Config()["rpc_server"]["max_recv_size"].get<std::int64_t>());
  qnex::device::UpgradeFirmwareRequest req;
  req.set_deviceid(6002);
  std::string image(largest - 16, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7 + i / 65536) % 251);
  *req.mutable_firmwaredata() = image;
  ASSERT_LE(req.ByteSizeLong(), largest);
  qnex::device::UpgradeFirmwareResponse resp;
  auto ctx = Ctx(120s);
  auto st = stub->UpgradeFirmware(ctx.get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  auto got = target->WaitForCommand(cmd::VL2_CMD_UPDATE_FIRMWARE, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header.Param1, image.size());
  ASSERT_EQ(got->payload.size(), image.size());
  EXPECT_TRUE(std::equal(got->payload.begin(), got->payload.end(), image.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
      << "the device got other bytes than the client sent";
}

// A prompt reader beside streams of another client that reads nothing at
// all (its connection stops carrying anything once they are open), each
// with a queue of the largest size: the stuck streams cost the reader none
// of its events, not one id missing, also with a budget of a few MiB that
// an even share among 1,000 streams would cut to 64 events each (a tenth of
// a second here). (Held to such a share,
// the reader lost what came whenever it fell that far behind.)
TEST(ClientMemory, APromptReaderKeepsItsEventsBesideUnreadStreamsOfAnotherClient) {
  struct Case {
    int unread;
    std::int64_t budget;
  };
  constexpr int kPerSecond = 500;
  for (const Case c : {Case{200, 64 * MiB}, Case{1000, 4 * MiB}}) {
    SCOPED_TRACE(c.unread);
    GatewayOptions opts;
    opts.config_patch = {{"rpc_server", {{"max_queued_event_bytes", c.budget}}}, {"log", {{"level", 2}}}};
    Gateway gw(opts);
    gw.Start();
    AllowAll(gw);
    const Pushers devices = ConnectPushers(gw, 5101);
    const std::vector<devsim::Device*>& pushers = devices.all;
    for (auto* d : pushers) ASSERT_TRUE(WaitConnected(gw, {d}));

    TcpProxy proxy(gw.RPCPort());
    UnreadEventStreams unread(gw, c.unread, 4, 65536, &proxy);
    ASSERT_EQ(unread.WaitOpen(120s), static_cast<std::size_t>(c.unread));
    proxy.SetFrozen(true);
    PromptReader reader(gw);
    [[maybe_unused]] std::uint64_t window = 0;
    {
      EventFlood flood(pushers, kPerSecond);
      // The buffers on the way to the unread client fill within a few
      // seconds; an even share of the budget would be full by then too.
      std::this_thread::sleep_for(5s);
      reader.From(flood.Pushed());
      std::this_thread::sleep_for(10s);
      const auto until = flood.Pushed();
      reader.Until(until);
      window = until;
    }
    const auto got = reader.Settle();
    reader.Stop();
    proxy.SetFrozen(false);
    std::printf("a prompt reader beside %d unread streams (budget %lld MiB): %zu events of the window\n", c.unread,
                static_cast<long long>(c.budget / MiB), got);
    EXPECT_EQ(countOf(gw.Log(), "Monitoring queue for"), 0u) << "the log held what every stream needed";
    EXPECT_TRUE(reader.Complete()) << reader.Missing() << " ids missing";
  }
}

// A prompt reader beside 200 streams of another client, over 8 connections,
// whose library keeps taking every message (its application reads none):
// those streams always have a message ready and always take it, but the
// writing goes round the connections, so the reader's one connection gets a
// ninth of it, and it keeps every event. (Taken stream by stream, the reader
// got a 201st of the writing, far less than the events that came, and lost
// what its queue could not hold.)
TEST(ClientMemory, APromptReaderKeepsItsEventsBesideStreamsWhoseLibraryKeepsTaking) {
  constexpr int kStreams = 200;
  constexpr int kPerSecond = 1000;
  GatewayOptions opts;
  opts.config_patch = {{"log", {{"level", 2}}}};
  Gateway gw(opts);
  gw.Start();
  AllowAll(gw);
  const Pushers devices = ConnectPushers(gw, 5301);
  const std::vector<devsim::Device*>& pushers = devices.all;
  for (auto* d : pushers) ASSERT_TRUE(WaitConnected(gw, {d}));
  TakenEventStreams taken(gw, kStreams, 8);
  PromptReader reader(gw);
  std::uint64_t takenInWindow = 0;
  {
    EventFlood flood(pushers, kPerSecond);
    ASSERT_TRUE(Eventually([&] { return taken.Taken() >= kStreams; }, 60s)) << "the other client's streams took nothing";
    std::this_thread::sleep_for(2s);
    reader.From(flood.Pushed());
    const auto t0 = taken.Taken();
    std::this_thread::sleep_for(10s);
    reader.Until(flood.Pushed());
    takenInWindow = taken.Taken() - t0;
  }
  reader.Settle();
  reader.Stop();
  std::printf("a prompt reader beside %d streams that take everything: %zu ids missing; those streams took %llu "
              "messages in 10 s\n",
              kStreams, reader.Missing(), static_cast<unsigned long long>(takenInWindow));
  EXPECT_TRUE(reader.Complete()) << reader.Missing() << " ids missing";
}

// A stream with no room at all (queue size 0) whose filter names a device
// that does not exist is offered nothing: events of other devices are no
// drops of it, and no warning quotes them. A stream of size 0 that takes
// every device shows what a drop looks like: its first is warned once.
TEST(ClientMemory, AnEventAStreamFiltersOutIsNoDropOfIt) {
  GatewayOptions opts;
  opts.config_patch = {{"log", {{"level", 2}}}};
  Gateway gw(opts);
  gw.Start();
  AllowAll(gw);
  auto dev = ConnectDevice(gw, 5201);
  ASSERT_TRUE(WaitConnected(gw, {dev.get()}));
  auto stub = qnex::event::Event::NewStub(gw.Channel());
  struct Stream {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<qnex::event::EventLog>> reader;
  };
  Stream filtered, everything;
  qnex::event::SubscribeRealtimeLogRequest req;
  req.set_queuesize(0);
  req.add_deviceids(424242);
  filtered.reader = stub->SubscribeRealtimeLog(&filtered.ctx, req);
  req.clear_deviceids();
  everything.reader = stub->SubscribeRealtimeLog(&everything.ctx, req);
  filtered.reader->WaitForInitialMetadata();
  everything.reader->WaitForInitialMetadata();
  for (std::uint32_t i = 1; i <= 20; ++i) {
    proto::command::event::data::VL2Event e{.ID = i, .Timestamp = 1700000000 + i, .DeviceID = 5201,
                                            .Code = static_cast<proto::command::event::data::EventCode>(0x1000)};
    ASSERT_TRUE(devsim::PushEvent(*dev, e));
  }
  ASSERT_TRUE(gw.WaitForLog("Monitoring queue for", 10s)) << gw.Log();
  // The twenty events have all been offered once the device answers a
  // command sent after them.
  auto ctx = Ctx();
  qnex::device::GetInfoRequest info;
  info.set_deviceid(5201);
  qnex::device::GetInfoResponse out;
  ASSERT_TRUE(gw.Device()->GetInfo(ctx.get(), info, &out).ok());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(countOf(gw.Log(), " is full"), 1u) << gw.Log();
  for (auto* s : {&filtered, &everything}) {
    s->ctx.TryCancel();
    qnex::event::EventLog e;
    while (s->reader->Read(&e)) {
    }
    (void)s->reader->Finish();
  }
}

// A client whose link goes silent (no FIN, no RST: a proxy in between stops
// moving bytes) with a quiet stream open: the gateway pings the idle
// connection, gets no answer, and ends it, so the stream ends and its place
// is free for another within the bound of the pings (here 0.5 s idle and
// 1 s for the answer). A client on gRPC's default settings, waiting for
// events on its quiet stream, answers many such pings, is not cut off and
// still gets the events. (Without the pings the silent client's stream
// stayed open for as long as the test looked.)
TEST(ClientMemory, AClientThatVanishedIsSeenToLeaveWithinThePingBound) {
  GatewayOptions opts;
  opts.config_patch = {{"rpc_server", {{"max_streams", 2}, {"ping_idle_ms", 500}, {"ping_timeout_ms", 1000}}}};
  Gateway gw(opts);
  gw.Start();
  AllowAll(gw);
  auto dev = ConnectDevice(gw, 5301);
  ASSERT_TRUE(WaitConnected(gw, {dev.get()}));
  TcpProxy proxy(gw.RPCPort());

  // A stream read by a thread of its own, as a client that waits for events.
  class Stream final : public EventReader {
   public:
    explicit Stream(const std::shared_ptr<grpc::Channel>& ch) : EventReader(ch, 16, 60s) { Start(); }
    ~Stream() override { Stop(); }
    std::vector<std::uint32_t> WaitEvents(std::size_t n, std::chrono::seconds timeout) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, timeout, [&] { return ids_.size() >= n; });
      return ids_;
    }

   private:
    void Seen(const qnex::event::EventLog& e) override { ids_.push_back(e.id()); }

    std::vector<std::uint32_t> ids_;
  };
  const std::string ended = "The client has ended the realtime monitoring";
  auto silent = std::make_unique<Stream>(ChannelVia(gw, proxy.Port()));
  auto live = std::make_unique<Stream>(gw.Channel());
  // Several rounds of pings on both connections, which carry no data.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(countOf(gw.Log(), ended), 0u) << "no stream ends while its client answers the pings";

  proxy.SetFrozen(true);
  const auto frozenAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return countOf(gw.Log(), ended) == 1; }, 15s))
      << "the stream of the silent client is still open";
  const auto seen = std::chrono::steady_clock::now() - frozenAt;
  std::printf("the stream of a client gone silent ended %lld ms after its link stopped\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(seen).count()));
  EXPECT_LT(seen, 5s);

  // Its place is free: a second stream beside the live one fits under the
  // bound of two, and both get the next event.
  auto again = std::make_unique<Stream>(gw.Channel());
  proto::command::event::data::VL2Event e{.ID = 77, .Timestamp = 1700000077, .DeviceID = 5301,
                                          .Code = static_cast<proto::command::event::data::EventCode>(0x1000)};
  ASSERT_TRUE(devsim::PushEvent(*dev, e));
  EXPECT_EQ(live->WaitEvents(1, 10s), std::vector<std::uint32_t>{77});
  EXPECT_EQ(again->WaitEvents(1, 10s), std::vector<std::uint32_t>{77});
  EXPECT_EQ(countOf(gw.Log(), ended), 1u);
  live.reset();
  again.reset();
  proxy.SetFrozen(false);
  silent.reset();
}

}  // namespace
}  // namespace relvane::test
