// Streams to clients hold no thread of the gateway, and their number is
// bounded: many streams that are never read leave the gateway's threads,
// memory and unary calls alone; a stream past the bound is refused; a stream
// that ends gives its place back. Streams that clients open and cancel at
// every moment of their lives, while devices come and go, leave the gateway
// running and every place and subscription free.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proto/command/event/data/event.h"
#include "service/admin/admin.grpc.pb.h"
#include "service/connect/connect.grpc.pb.h"
#include "service/event/event.grpc.pb.h"
#include "service/server/server.grpc.pb.h"
#include "tests/support/devices.h"
#include "tests/support/gateway.h"
#include "tools/devsim/device.h"
#include "tools/devsim/events.h"
#include "tools/devsim/matching.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;

// A number of /proc/<pid>/status ("Threads", "VmRSS" in KiB).
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// The gateway process: the one whose command line names its configuration.
pid_t GatewayPid(const Gateway& gw) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(gw.ConfigPath()) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// Status streams opened through the asynchronous API (no client thread per
// stream) and never read. Queue size 1 keeps the gateway's side small.
class UnreadStreams {
 public:
  UnreadStreams(const Gateway& gw, int count) : stub_(gw.Connect()), calls_(static_cast<std::size_t>(count)) {
    qnex::connect::SubscribeStatusRequest req;
    req.set_queuesize(1);
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      auto& c = calls_[i];
      c.reader = stub_->PrepareAsyncSubscribeStatus(&c.ctx, req, &cq_);
      c.reader->StartCall(Tag(i, kStarted));
      c.reader->ReadInitialMetadata(Tag(i, kHeaders));
    }
  }
  ~UnreadStreams() {
    for (auto& c : calls_) c.ctx.TryCancel();
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  // Waits until every stream has its headers; how many do.
  std::size_t WaitHeaders(std::chrono::seconds timeout) {
    const auto end = std::chrono::system_clock::now() + timeout;
    while (pending_ > 0) {
      void* tag = nullptr;
      bool ok = false;
      if (cq_.AsyncNext(&tag, &ok, end) != grpc::CompletionQueue::NextStatus::GOT_EVENT) break;
      const auto kind = reinterpret_cast<std::uintptr_t>(tag) & 1;
      if (kind == kHeaders) {
        --pending_;
        if (ok) ++headers_;
      }
    }
    return headers_;
  }

 private:
  static constexpr std::uintptr_t kStarted = 0;
  static constexpr std::uintptr_t kHeaders = 1;
  static void* Tag(std::size_t i, std::uintptr_t kind) { return reinterpret_cast<void*>(i << 1 | kind); }

  struct Call {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientAsyncReader<qnex::connect::StatusChange>> reader;
  };
  std::unique_ptr<qnex::connect::Connect::Stub> stub_;
  grpc::CompletionQueue cq_;
  std::vector<Call> calls_;
  std::size_t pending_ = calls_.size();
  std::size_t headers_ = 0;
};

// The fastest of a few GetInfo calls.
std::chrono::milliseconds GetInfoTime(const Gateway& gw) {
  auto admin = gw.Admin();
  auto best = std::chrono::milliseconds::max();
  for (int i = 0; i < 5; ++i) {
    qnex::admin::GetInfoResponse resp;
    auto ctx = Ctx(10s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(admin->GetInfo(ctx.get(), {}, &resp).ok());
    best = std::min(best, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  }
  return best;
}

TEST(StreamBound, ManyUnreadStreamsHoldNoThreads) {
  Gateway gw;
  gw.Start();
  AllowAll(gw);
  (void)GetInfoTime(gw);
  const pid_t pid = GatewayPid(gw);
  ASSERT_GT(pid, 0);
  const long idleThreads = ProcStatus(pid, "Threads");
  const long idleRSS = ProcStatus(pid, "VmRSS");

  constexpr int kStreams = 2000;
  UnreadStreams streams(gw, kStreams);
  ASSERT_EQ(streams.WaitHeaders(120s), static_cast<std::size_t>(kStreams));
  // A device comes and its status change goes to every stream, read or not.
  auto dev = ConnectDevice(gw, 3101, 2);
  StatusWatcher watch(gw);
  auto dev2 = ConnectDevice(gw, 3102, 2);
  ASSERT_TRUE(watch.WaitFor(3102, qnex::connect::TCP_CONNECTED));

  const long threads = ProcStatus(pid, "Threads");
  const long rss = ProcStatus(pid, "VmRSS");
  EXPECT_LT(threads, 100) << "idle: " << idleThreads;
  // The sanitizer's allocator makes every allocation larger; the bound
  // holds with room to spare all the same.
  EXPECT_LT(rss - idleRSS, 200 * 1024) << "KiB above idle " << idleRSS;
  const auto took = GetInfoTime(gw);
  EXPECT_LT(took, 500ms);
  std::printf("threads %ld (idle %ld), RSS +%ld KiB, GetInfo %lld ms with %d unread streams\n", threads,
              idleThreads, rss - idleRSS, static_cast<long long>(took.count()), kStreams);
}

TEST(StreamBound, StreamPastTheBoundIsRefusedAndAnEndedOneGivesItsPlaceBack) {
  GatewayOptions opts;
  opts.config_patch = {{"rpc_server", {{"max_streams", 3}}}};
  Gateway gw(opts);
  gw.Start();

  // The three kinds share the bound.
  auto first = std::make_unique<StatusWatcher>(gw);
  StatusWatcher second(gw);
  auto events = qnex::event::Event::NewStub(gw.Channel());
  grpc::ClientContext eventCtx;
  qnex::event::SubscribeRealtimeLogRequest eventReq;
  eventReq.set_queuesize(8);
  auto eventReader = events->SubscribeRealtimeLog(&eventCtx, eventReq);
  eventReader->WaitForInitialMetadata();
  ASSERT_FALSE(first->WaitEnded(300ms).has_value());

  const std::string text = "Too many open streams: the gateway serves at most 3 at a time";
  StatusWatcher refused(gw);
  auto st = refused.WaitEnded();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_NE(st->error_message().find(text), std::string::npos) << st->error_message();

  // A refused matching stream takes no subscription: the one there is stays
  // free for the stream that comes once there is room.
  auto servers = qnex::server::Server::NewStub(gw.Channel());
  auto subscribe = [&](grpc::ClientContext* ctx) {
    qnex::server::SubscribeRequest req;
    req.set_queuesize(4);
    auto reader = servers->Subscribe(ctx, req);
    reader->WaitForInitialMetadata();
    return reader;
  };
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto reader = subscribe(&ctx);
    qnex::server::ServerRequest msg;
    EXPECT_FALSE(reader->Read(&msg));
    auto end = reader->Finish();
    EXPECT_EQ(end.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
  EXPECT_TRUE(gw.WaitForLog("Too many open streams: 3 are open. Refuse new ones until some end"));

  // A cancelled stream gives its place back (once gRPC is done with it).
  first->Cancel();
  first.reset();
  std::unique_ptr<StatusWatcher> again;
  ASSERT_TRUE(Eventually([&] {
    again = std::make_unique<StatusWatcher>(gw);
    return !again->WaitEnded(300ms).has_value();
  }));
  // And the matching subscription is whole: the stream that gets a place
  // holds it until Unsubscribe ends it with OK.
  again.reset();
  grpc::Status ended;
  ASSERT_TRUE(Eventually([&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    auto reader = subscribe(&ctx);
    grpc::ClientContext unsubCtx;
    qnex::server::UnsubscribeResponse resp;
    EXPECT_TRUE(servers->Unsubscribe(&unsubCtx, {}, &resp).ok());
    qnex::server::ServerRequest msg;
    EXPECT_FALSE(reader->Read(&msg));
    ended = reader->Finish();
    return ended.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED;
  }));
  EXPECT_TRUE(ended.ok()) << ended.error_code() << " " << ended.error_message();

  eventCtx.TryCancel();
  qnex::event::EventLog ev;
  while (eventReader->Read(&ev)) {
  }
  (void)eventReader->Finish();
}

// The places are shared by client connection. A client alone may take every
// place; past that its own streams are refused. Another client's stream
// still opens: the oldest stream of the client holding the most ends with
// the bound's status to make room (logged once for the episode), for as long
// as the newcomer holds fewer than its share; the newcomer's stream carries
// events. (With the places first come, first served, one client holding
// them all locked every other client out.)
TEST(StreamBound, AnotherClientsStreamOpensWhileOneClientHoldsEveryPlace) {
  constexpr int kMax = 8;
  GatewayOptions opts;
  opts.config_patch = {{"rpc_server", {{"max_streams", kMax}}}};
  Gateway gw(opts);
  gw.Start();
  AllowAll(gw);
  auto dev = ConnectDevice(gw, 6101);
  ASSERT_TRUE(WaitConnected(gw, {dev.get()}));

  struct Stream {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<qnex::event::EventLog>> reader;
  };
  auto open = [](qnex::event::Event::Stub& stub) {
    auto s = std::make_unique<Stream>();
    s->ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    qnex::event::SubscribeRealtimeLogRequest req;
    req.set_queuesize(8);
    s->reader = stub.SubscribeRealtimeLog(&s->ctx, req);
    s->reader->WaitForInitialMetadata();
    return s;
  };
  // Whether the stream has ended, and how.
  auto endOf = [](Stream& s) {
    qnex::event::EventLog e;
    while (s.reader->Read(&e)) {
    }
    return s.reader->Finish();
  };
  const std::string text = fmt::format("Too many open streams: the gateway serves at most {} at a time", kMax);

  auto stubA = qnex::event::Event::NewStub(gw.Channel());
  std::vector<std::unique_ptr<Stream>> a;
  for (int i = 0; i < kMax; ++i) a.push_back(open(*stubA));
  {
    auto past = open(*stubA);
    auto st = endOf(*past);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << "a client alone may hold every place, no more";
  }

  auto stubB = qnex::event::Event::NewStub(gw.Channel());
  auto b1 = open(*stubB);
  auto st = endOf(*a[0]);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_NE(st.error_message().find(text), std::string::npos) << st.error_message();
  auto b2 = open(*stubB);
  st = endOf(*a[1]);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << "b holds fewer than its share of four";
  {
    // The client holding the most, past its share, takes no place back.
    auto again = open(*stubA);
    EXPECT_EQ(endOf(*again).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
  EXPECT_TRUE(gw.WaitForLog("Too many open streams: 8 are open. End the oldest stream", 10s)) << gw.Log();

  // The newcomer's streams carry events.
  proto::command::event::data::VL2Event e{.ID = 7, .Timestamp = 1700000000, .DeviceID = 6101,
                                          .Code = static_cast<proto::command::event::data::EventCode>(0x1000)};
  ASSERT_TRUE(tools::devsim::PushEvent(*dev, e));
  qnex::event::EventLog got;
  ASSERT_TRUE(b1->reader->Read(&got));
  EXPECT_EQ(got.id(), 7u);
  ASSERT_TRUE(b2->reader->Read(&got));
  EXPECT_EQ(got.id(), 7u);
  // The others of the first client are still open and get it too.
  ASSERT_TRUE(a[2]->reader->Read(&got));
  EXPECT_EQ(got.id(), 7u);
  const auto log = gw.Log();
  std::size_t lines = 0;
  for (auto at = log.find("End the oldest stream"); at != std::string::npos; at = log.find("End the oldest stream", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << "one line for the episode";

  for (auto* s : {b1.get(), b2.get()}) s->ctx.TryCancel();
  for (std::size_t i = 2; i < a.size(); ++i) a[i]->ctx.TryCancel();
  for (auto* s : {b1.get(), b2.get()}) (void)endOf(*s);
  for (std::size_t i = 2; i < a.size(); ++i) (void)endOf(*a[i]);
}

// ---- streams cancelled at every moment of their lives ----

using Clock = std::chrono::steady_clock;

enum class StreamKind { kStatus, kEvents, kMatching };

const char* StreamKindName(StreamKind kind) {
  switch (kind) {
    case StreamKind::kStatus: return "status";
    case StreamKind::kEvents: return "events";
    case StreamKind::kMatching: return "matching";
  }
  return "?";
}

// What the clients of a hammer saw of their streams.
struct Tally {
  long streams = 0;
  long headers = 0;   // headers in before the cancel
  long messages = 0;  // a message in before the cancel
  std::map<grpc::StatusCode, long> ends;

  void Add(const Tally& o) {
    streams += o.streams;
    headers += o.headers;
    messages += o.messages;
    for (const auto& [code, n] : o.ends) ends[code] += n;
  }
};

// Opens streams one after another until `until`, on the asynchronous API,
// and cancels each at another moment of its life: at once, after a random
// pause of up to half a millisecond (most of them), once its headers are in,
// or once a message is in (or after 5 ms without one). So the gateway learns
// of the cancel before, while and after it accepts the call, sends the
// headers, writes the first message or ends the stream itself.
template <typename Msg, typename Open>
Tally CancelStreams(Open open, Clock::time_point until, unsigned seed) {
  enum : std::uintptr_t { kStart = 1, kHeaders, kRead, kFinish };
  const auto tag = [](std::uintptr_t t) { return reinterpret_cast<void*>(t); };
  grpc::CompletionQueue cq;
  std::minstd_rand rng(seed);
  Tally tally;
  int pending = 0;
  // Takes completions until `want` comes (with its ok) or `limit` passes.
  auto await = [&](std::uintptr_t want, std::chrono::milliseconds limit) {
    const auto end = std::chrono::system_clock::now() + limit;
    void* got = nullptr;
    bool ok = false;
    while (cq.AsyncNext(&got, &ok, end) == grpc::CompletionQueue::GOT_EVENT) {
      --pending;
      if (got == tag(want)) return ok;
    }
    return false;
  };
  // Takes every completion still to come; each comes once the call is
  // cancelled.
  auto drain = [&] {
    void* got = nullptr;
    bool ok = false;
    for (; pending > 0 && cq.Next(&got, &ok); --pending) {
    }
  };
  for (unsigned i = 0; Clock::now() < until; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    auto reader = open(&ctx, &cq);
    reader->StartCall(tag(kStart));
    ++pending;
    ++tally.streams;
    Msg msg;
    switch (i % 16) {
      case 0:
        break;
      case 14:
      case 15:
        reader->ReadInitialMetadata(tag(kHeaders));
        ++pending;
        if (!await(kHeaders, 5s)) break;
        ++tally.headers;
        if (i % 16 == 14) break;
        reader->Read(&msg, tag(kRead));
        ++pending;
        if (await(kRead, 5ms)) ++tally.messages;
        break;
      default:
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
        break;
    }
    ctx.TryCancel();
    drain();
    grpc::Status st;
    reader->Finish(&st, tag(kFinish));
    ++pending;
    drain();
    ++tally.ends[st.error_code()];
  }
  cq.Shutdown();
  void* got = nullptr;
  bool ok = false;
  while (cq.Next(&got, &ok)) {
  }
  return tally;
}

// One client of a hammer: its own connection to the gateway.
Tally CancelStreams(const Gateway& gw, StreamKind kind, Clock::time_point until, unsigned seed) {
  auto channel = gw.Channel();
  switch (kind) {
    case StreamKind::kStatus: {
      auto stub = qnex::connect::Connect::NewStub(channel);
      qnex::connect::SubscribeStatusRequest req;
      req.set_queuesize(16);
      return CancelStreams<qnex::connect::StatusChange>(
          [&](grpc::ClientContext* ctx, grpc::CompletionQueue* cq) { return stub->PrepareAsyncSubscribeStatus(ctx, req, cq); },
          until, seed);
    }
    case StreamKind::kEvents: {
      auto stub = qnex::event::Event::NewStub(channel);
      qnex::event::SubscribeRealtimeLogRequest req;
      req.set_queuesize(16);
      return CancelStreams<qnex::event::EventLog>(
          [&](grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
            return stub->PrepareAsyncSubscribeRealtimeLog(ctx, req, cq);
          },
          until, seed);
    }
    case StreamKind::kMatching: {
      auto stub = qnex::server::Server::NewStub(channel);
      qnex::server::SubscribeRequest req;
      req.set_queuesize(16);
      return CancelStreams<qnex::server::ServerRequest>(
          [&](grpc::ClientContext* ctx, grpc::CompletionQueue* cq) { return stub->PrepareAsyncSubscribe(ctx, req, cq); },
          until, seed);
    }
  }
  return {};
}

// Devices that all drop (DisconnectAll) and come back, over and over, while
// the first few send events and matching requests: something for every kind
// of stream to write.
class DeviceChurn {
 public:
  DeviceChurn(const Gateway& gw, std::uint32_t count, std::uint32_t firstID) : gw_(gw) {
    for (std::uint32_t id = firstID; id < firstID + count; ++id) {
      auto o = DeviceOptions(gw, id);
      o.keepLog = false;
      devs_.push_back(std::make_unique<tools::devsim::Device>(runtime_, o));
    }
    waves_ = std::thread([this] { Waves(); });
    feed_ = std::thread([this] { Feed(); });
  }
  ~DeviceChurn() { Stop(); }

  void Stop() {
    stop_ = true;
    if (waves_.joinable()) waves_.join();
    if (feed_.joinable()) feed_.join();
  }
  long Rounds() const { return rounds_.load(); }

 private:
  // Polls `pred` until it holds, the churn stops or `timeout` passes.
  template <typename Pred>
  bool Until(Pred pred, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!stop_.load() && Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void Waves() {
    auto connect = gw_.Connect();
    while (!stop_.load()) {
      for (auto& d : devs_)
        if (!d->Connected()) d->ConnectAsync("127.0.0.1", gw_.DevicePort());
      Until([&] { return std::all_of(devs_.begin(), devs_.end(), [](const auto& d) { return d->HandshakeDone(); }); },
            30s);
      if (stop_.load()) break;
      qnex::connect::DisconnectAllResponse resp;
      auto ctx = Ctx(10s);
      (void)connect->DisconnectAll(ctx.get(), {}, &resp);
      Until([&] { return std::none_of(devs_.begin(), devs_.end(), [](const auto& d) { return d->Connected(); }); },
            10s);
      ++rounds_;
    }
  }

  void Feed() {
    const std::size_t feeders = std::min<std::size_t>(devs_.size(), 4);
    while (!stop_.load()) {
      for (std::size_t i = 0; i < feeders; ++i) {
        auto& d = *devs_[i];
        if (!d.HandshakeDone()) continue;
        (void)d.OfferEvents(4);
        if (i == 0) (void)tools::devsim::SendPhraseQuery(d, "hammer");
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  const Gateway& gw_;
  tools::devsim::Runtime runtime_{2};
  std::vector<std::unique_ptr<tools::devsim::Device>> devs_;
  std::atomic<bool> stop_{false};
  std::atomic<long> rounds_{0};
  std::thread waves_;
  std::thread feed_;
};

// The sanitizer's report in the gateway's output, else the output's end.
std::string Report(const std::string& log) {
  const auto at = log.find("ERROR: AddressSanitizer");
  if (at != std::string::npos) return log.substr(at, 6000);
  return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

struct HammerPlan {
  StreamKind kind;
  std::chrono::seconds length;
  std::uint32_t devices;
  int clients;
};

// Clients open streams of one kind and cancel them at every moment of their
// lives while devices drop and come back (and, for matching, the one
// subscription is ended from the gateway's side as well, by Unsubscribe).
// Then the gateway still runs and answers, and nothing of the cancelled
// streams is left: every place among the open streams can be taken again and
// not one more, the matching subscription is free, and new streams get what
// they should.
void Hammer(const HammerPlan& plan) {
  constexpr std::size_t kMaxStreams = 16;
  GatewayOptions opts;
  // Warnings and errors only: tens of thousands of streams come and go.
  opts.config_patch = {{"rpc_server", {{"max_streams", kMaxStreams}}}, {"log", {{"level", 3}}}};
  Gateway gw(opts);
  gw.Start();
  AllowAll(gw);
  auto churn = std::make_unique<DeviceChurn>(gw, plan.devices, 52001);

  const auto start = Clock::now();
  const auto until = start + plan.length;
  std::atomic<bool> stop{false};
  std::thread ender;
  if (plan.kind == StreamKind::kMatching) {
    ender = std::thread([&] {
      auto servers = qnex::server::Server::NewStub(gw.Channel());
      while (!stop.load()) {
        qnex::server::UnsubscribeResponse resp;
        auto ctx = Ctx(5s);
        (void)servers->Unsubscribe(ctx.get(), {}, &resp);
        std::this_thread::sleep_for(3ms);
      }
    });
  }
  std::vector<Tally> tallies(static_cast<std::size_t>(plan.clients));
  std::vector<std::thread> clients;
  for (int c = 0; c < plan.clients; ++c)
    clients.emplace_back([&, c] { tallies[static_cast<std::size_t>(c)] = CancelStreams(gw, plan.kind, until, 7u + c); });
  // A unary call is answered all the while.
  auto admin = gw.Admin();
  long infos = 0;
  long infoFailures = 0;
  auto worstInfo = Clock::duration::zero();
  while (Clock::now() < until) {
    qnex::admin::GetInfoResponse resp;
    auto ctx = Ctx(5s);
    const auto t0 = Clock::now();
    const bool ok = admin->GetInfo(ctx.get(), {}, &resp).ok();
    worstInfo = std::max(worstInfo, Clock::now() - t0);
    ++(ok ? infos : infoFailures);
    std::this_thread::sleep_for(50ms);
  }
  for (auto& t : clients) t.join();
  stop = true;
  if (ender.joinable()) ender.join();
  const long rounds = churn->Rounds();
  churn.reset();

  Tally all;
  for (const auto& t : tallies) all.Add(t);
  std::string ends;
  for (const auto& [code, n] : all.ends) ends += fmt::format(" {}={}", static_cast<int>(code), n);
  std::printf(
      "%s: %ld streams in %lld s by %d clients (%ld with headers, %ld with a message); ends by code:%s; "
      "%u devices dropped and back %ld times; GetInfo %ld ok, %ld failed, worst %lld ms\n",
      StreamKindName(plan.kind), all.streams,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
      plan.clients, all.headers, all.messages, ends.c_str(), plan.devices, rounds, infos, infoFailures,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worstInfo).count()));

  ASSERT_TRUE(gw.Running()) << Report(gw.Log());
  EXPECT_EQ(infoFailures, 0);
  EXPECT_GT(all.headers, 0) << "no stream was ever in place";

  // The matching subscription is free: a new stream takes it and holds it
  // until Unsubscribe ends it with OK.
  auto servers = qnex::server::Server::NewStub(gw.Channel());
  grpc::Status matchingEnd;
  ASSERT_TRUE(Eventually([&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    qnex::server::SubscribeRequest req;
    req.set_queuesize(4);
    auto reader = servers->Subscribe(&ctx, req);
    reader->WaitForInitialMetadata();
    grpc::ClientContext unsubCtx;
    qnex::server::UnsubscribeResponse resp;
    EXPECT_TRUE(servers->Unsubscribe(&unsubCtx, {}, &resp).ok());
    // What the queue held when it closed comes first.
    qnex::server::ServerRequest msg;
    while (reader->Read(&msg)) {
    }
    matchingEnd = reader->Finish();
    return matchingEnd.ok();
  })) << matchingEnd.error_code() << " " << matchingEnd.error_message();

  // New status and event streams get what the devices do.
  auto dev = ConnectDevice(gw, 3901);
  {
    StatusWatcher status(gw);
    auto events = qnex::event::Event::NewStub(gw.Channel());
    grpc::ClientContext eventCtx;
    eventCtx.set_deadline(std::chrono::system_clock::now() + 30s);
    qnex::event::SubscribeRealtimeLogRequest eventReq;
    eventReq.set_queuesize(16);
    eventReq.add_deviceids(3902);
    auto eventReader = events->SubscribeRealtimeLog(&eventCtx, eventReq);
    eventReader->WaitForInitialMetadata();
    auto dev2 = ConnectDevice(gw, 3902);
    EXPECT_TRUE(status.WaitFor(3902, qnex::connect::TCP_CONNECTED));
    ASSERT_TRUE(Eventually([&] { return dev2->HandshakeDone(); }));
    ASSERT_TRUE(dev2->OfferEvents(1));
    qnex::event::EventLog ev;
    EXPECT_TRUE(eventReader->Read(&ev));
    EXPECT_EQ(ev.deviceid(), 3902u);
    eventCtx.TryCancel();
    while (eventReader->Read(&ev)) {
    }
    (void)eventReader->Finish();
  }

  // Every place among the open streams comes back, and only those: the bound
  // can be filled and the next stream is refused.
  std::vector<std::unique_ptr<StatusWatcher>> held;
  ASSERT_TRUE(Eventually(
      [&] {
        std::erase_if(held, [](const auto& w) { return w->WaitEnded(0ms).has_value(); });
        while (held.size() < kMaxStreams) held.push_back(std::make_unique<StatusWatcher>(gw));
        // A refused stream has its status by now; its reader ends at once.
        std::this_thread::sleep_for(300ms);
        return std::none_of(held.begin(), held.end(), [](const auto& w) { return w->WaitEnded(0ms).has_value(); });
      },
      30s))
      << "a place among the open streams was never given back";
  StatusWatcher extra(gw);
  auto refused = extra.WaitEnded();
  ASSERT_TRUE(refused.has_value()) << "a stream past the bound was let in";
  EXPECT_EQ(refused->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  held.clear();
  ASSERT_TRUE(gw.Running()) << Report(gw.Log());
}

class StreamCancel : public ::testing::TestWithParam<StreamKind> {};

TEST_P(StreamCancel, StreamsCancelledAtEveryMomentLeaveTheGatewayWhole) {
  Hammer({.kind = GetParam(), .length = 4s, .devices = 20, .clients = 4});
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamCancel,
                         ::testing::Values(StreamKind::kStatus, StreamKind::kEvents, StreamKind::kMatching),
                         [](const auto& info) { return std::string(StreamKindName(info.param)); });

// The long form, run by hand (--gtest_also_run_disabled_tests): a minute of
// status streams opened and cancelled while 200 devices drop and come back.
TEST(StreamCancelLong, DISABLED_StatusStreamsForAMinuteWhileDevicesComeAndGo) {
  Hammer({.kind = StreamKind::kStatus, .length = 60s, .devices = 200, .clients = 4});
}


}  // namespace
}  // namespace relvane::test
