// Streams to clients hold no thread of the gateway, and their number is
// bounded: many streams that are never read leave the gateway's threads,
// memory and unary calls alone; a stream past the bound is refused; a stream
// that ends gives its place back.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "service/admin/admin.grpc.pb.h"
#include "service/connect/connect.grpc.pb.h"
#include "service/event/event.grpc.pb.h"
#include "service/server/server.grpc.pb.h"
#include "tests/support/devices.h"
#include "tests/support/gateway.h"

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

}  // namespace
}  // namespace relvane::test
