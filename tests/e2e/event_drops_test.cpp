// What real-time subscribers that pause are told of the events they lost:
// the real gateway, simulated devices pushing events, and gRPC streams whose
// readers stop reading for a while, read again, and end. The ids each
// subscriber got tell what it missed; the gateway's warnings must add up to
// it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "proto/command/event/data/event.h"
#include "service/event/event.grpc.pb.h"
#include "tests/support/devices.h"
#include "tests/support/drop_lines.h"
#include "tests/support/gateway.h"
#include "tools/devsim/events.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::command::event::data::EventCode;
using proto::command::event::data::VL2Event;

// A stream whose reader can be paused: while paused it calls no Read, so the
// transport's window fills and the gateway's queue for it drops.
class PausableSubscriber {
 public:
  PausableSubscriber(qnex::event::Event::Stub& stub, std::int32_t queueSize, const std::vector<std::uint32_t>& devices,
                     const std::vector<std::uint32_t>& codes) {
    qnex::event::SubscribeRealtimeLogRequest req;
    req.set_queuesize(queueSize);
    for (auto d : devices) req.add_deviceids(d);
    for (auto c : codes) req.add_eventcodes(c);
    ctx_.set_deadline(std::chrono::system_clock::now() + 5min);
    reader_ = stub.SubscribeRealtimeLog(&ctx_, req);
    reader_->WaitForInitialMetadata();
    thread_ = std::thread([this] {
      qnex::event::EventLog e;
      for (;;) {
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return !paused_; });
        }
        if (!reader_->Read(&e)) break;
        std::lock_guard lk(mu_);
        ids_.push_back(e.id());
      }
      (void)reader_->Finish();
      std::lock_guard lk(mu_);
      ended_ = true;
    });
  }
  ~PausableSubscriber() {
    Cancel();
    Pause(false);
    if (thread_.joinable()) thread_.join();
  }
  void Pause(bool on) {
    {
      std::lock_guard lk(mu_);
      paused_ = on;
    }
    cv_.notify_all();
  }
  void Cancel() { ctx_.TryCancel(); }
  std::vector<std::uint32_t> Ids() {
    std::lock_guard lk(mu_);
    return ids_;
  }
  bool Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<qnex::event::EventLog>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool ended_ = false;
  std::vector<std::uint32_t> ids_;
};

// The channel of the stream opened last: the newest "Start realtime
// monitoring" line names it.
std::string NewestChannel(const Gateway& gw, std::size_t nth) {
  constexpr std::string_view kField = "[chanID:", kStart = "Start realtime monitoring";
  std::string found;
  Eventually(
      [&] {
        const auto log = gw.Log();
        std::istringstream in(log);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) {
          const auto at = line.find(kField);
          if (at == std::string::npos || line.find(kStart) == std::string::npos) continue;
          const auto from = at + kField.size();
          if (++n == nth) found = line.substr(from, line.find(']', from) - from);
        }
        return !found.empty();
      },
      10s);
  return found;
}

// Subscribers of every kind of filter (none, devices, codes, both, and more
// devices than the gateway keeps keys for one reader) and two queue sizes
// pause while more events come than their queues and the gateway's log of
// recent events hold, read again, and end. Each channel's warnings, with
// the sums the gateway wrote past its few lines per interval, add up to
// exactly what the subscribers missed. (The drops after a channel's first
// line went untold once its drops stopped or its stream ended, and the
// filter of 5,001 devices counted every event that left the log.)
TEST(EventDrops, TheWarningsAddUpToWhatEachSubscriberMissed) {
  GatewayOptions opts;
  // The smallest log the configuration allows: some 8,000 events.
  opts.config_patch = {{"rpc_server", {{"max_queued_event_bytes", 1 << 20}}}};
  Gateway gw(opts);
  gw.Start();
  AllowAll(gw);
  auto devA = ConnectDevice(gw, 6101);
  auto devB = ConnectDevice(gw, 6102);
  ASSERT_TRUE(WaitConnected(gw, {devA.get(), devB.get()}));
  // The client's stream windows are small and stay so (no probing for
  // more): a reader that stops soon stalls its stream.
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = gw.CACertPEM();
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 << 10);
  args.SetSslTargetNameOverride("localhost");
  auto stub = qnex::event::Event::NewStub(grpc::CreateCustomChannel(
      "ipv4:127.0.0.1:" + std::to_string(gw.RPCPort()), grpc::SslCredentials(ssl), args));

  std::vector<std::uint32_t> many{6101};
  for (std::uint32_t i = 0; i < 5000; ++i) many.push_back(900000 + i);
  struct Filter {
    const char* name;
    std::vector<std::uint32_t> devices, codes;
  };
  const Filter filters[] = {
      {"every event", {}, {}},
      {"device 6101", {6101}, {}},
      {"main code 0x2000", {}, {0x2000}},
      {"device 6101, main code 0x2000", {6101}, {0x2000}},
      {"5001 devices", many, {}},
  };
  struct Sub {
    const Filter* filter;
    std::int32_t size;
    std::string chan;
    std::unique_ptr<PausableSubscriber> stream;
  };
  std::vector<Sub> subs;
  for (const auto& f : filters) {
    for (std::int32_t size : {100, 65536}) {
      Sub s{&f, size, "", std::make_unique<PausableSubscriber>(*stub, size, f.devices, f.codes)};
      s.chan = NewestChannel(gw, subs.size() + 1);
      ASSERT_FALSE(s.chan.empty()) << f.name;
      subs.push_back(std::move(s));
    }
  }

  // Events 1..n: three in four of device 6101, three in four (apart from
  // that) of main code 0x2000.
  std::vector<VL2Event> sent;
  const auto push = [&](std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k) {
      const auto id = static_cast<std::uint32_t>(sent.size() + 1);
      const std::uint32_t device = id % 4 != 0 ? 6101 : 6102;
      const std::uint16_t code = (id / 4) % 4 != 0 ? 0x2001 : 0x1003;
      sent.push_back(VL2Event{.ID = id, .Timestamp = 1700000000 + id, .DeviceID = device,
                              .Code = static_cast<EventCode>(code)});
      // A full user id: fewer messages fill the transport's buffers.
      std::fill(sent.back().EntityID.begin(), sent.back().EntityID.end(), 'u');
      ASSERT_TRUE(tools::devsim::PushEvent(device == 6101 ? *devA : *devB, sent.back()));
    }
  };
  // Every subscriber has taken what reached it: no count grows for a second.
  const auto drained = [&] {
    std::vector<std::size_t> counts;
    for (auto& s : subs) counts.push_back(s.stream->Ids().size());
    for (;;) {
      std::this_thread::sleep_for(1s);
      bool same = true;
      for (std::size_t i = 0; i < subs.size(); ++i) {
        const auto n = subs[i].stream->Ids().size();
        same = same && n == counts[i];
        counts[i] = n;
      }
      if (same) return;
    }
  };
  push(300);
  drained();
  for (auto& s : subs) s.stream->Pause(true);
  push(24000);
  for (auto& s : subs) s.stream->Pause(false);
  drained();
  push(300);
  drained();
  for (auto& s : subs) s.stream->Cancel();
  ASSERT_TRUE(Eventually(
      [&] {
        for (auto& s : subs) {
          if (!s.stream->Ended()) return false;
        }
        return true;
      },
      30s));

  std::map<std::string, std::uint64_t> missed;
  std::uint64_t allMissed = 0;
  for (auto& s : subs) {
    std::vector<std::uint32_t> accepted;
    for (const auto& e : sent) {
      const std::uint32_t main = proto::command::event::data::Value(e.Code) & 0xFF00u;
      const auto& f = *s.filter;
      if ((f.devices.empty() || std::find(f.devices.begin(), f.devices.end(), e.DeviceID) != f.devices.end()) &&
          (f.codes.empty() || std::find(f.codes.begin(), f.codes.end(), main) != f.codes.end())) {
        accepted.push_back(e.ID);
      }
    }
    // Each device's events come in order; the two devices' links take
    // turns as they come.
    auto got = s.stream->Ids();
    SCOPED_TRACE(std::string(s.filter->name) + ", queue size " + std::to_string(s.size));
    std::sort(got.begin(), got.end());
    ASSERT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end()) << "an event came twice";
    ASSERT_TRUE(std::includes(accepted.begin(), accepted.end(), got.begin(), got.end()));
    missed[s.chan] = accepted.size() - got.size();
    // A queue of 100 loses in the pause; one of 65,536 only when the log
    // moved on past it, which the transport's buffers may spare it.
    if (s.size == 100) {
      EXPECT_GT(missed[s.chan], 0u);
    }
    std::printf("%s, queue size %d: %zu of %zu missed\n", s.filter->name, s.size,
                static_cast<std::size_t>(missed[s.chan]), accepted.size());
    allMissed += missed[s.chan];
  }
  // Every channel's rest is written at its end; past the gateway's few lines
  // an interval, in a sum written when the interval ends.
  ToldDrops told;
  const bool all = Eventually(
      [&] {
        told = ToldIn(gw.Log());
        return told.Total() >= allMissed;
      },
      25s);
  EXPECT_TRUE(all) << gw.Log();
  std::uint64_t own = 0;
  for (auto& s : subs) {
    SCOPED_TRACE(std::string(s.filter->name) + ", queue size " + std::to_string(s.size));
    const std::uint64_t k = told.Of(s.chan);
    EXPECT_LE(k, missed[s.chan]);
    if (told.summed == 0) {
      EXPECT_EQ(k, missed[s.chan]);
    }
    own += k;
  }
  EXPECT_EQ(own + told.summed, allMissed) << gw.Log();
  std::printf("missed %llu: told %llu in %zu lines of channels, %llu in %zu sums\n",
              static_cast<unsigned long long>(allMissed), static_cast<unsigned long long>(own), told.ownLines,
              static_cast<unsigned long long>(told.summed), told.sumLines);
}

}  // namespace
}  // namespace relvane::test
