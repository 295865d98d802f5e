// The gateway's own client of a master, in this process, against the master
// double over mutual TLS: with a short pause between sessions, many sessions
// come and go, with relays open and commands waiting when they end.

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/master/client/client.h"
#include "gateway/master/command/handler.h"
#include "proto/command/event/event.h"
#include "proto/device/manager.h"
#include "proto/socket/connection/connection.h"
#include "service/connect/connect.pb.h"
#include "service/event/event.pb.h"
#include "tests/support/gateway.h"
#include "tests/support/log_capture.h"
#include "tests/support/master.h"
#include "tests/support/tcp_proxy.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
namespace dev = proto::device;
namespace mc = gateway::master::client;
namespace cmd = gateway::master::command;

// A client of the master double, its passes 50 ms apart (or as `timing`
// says), reaching it directly or at `via` (a port that relays to it).
class InProcessLink {
 public:
  InProcessLink() : InProcessLink(fastPasses(), {}, nullptr) {}
  InProcessLink(mc::Timing timing, MasterDouble::Options options,
                const std::function<std::string(const MasterDouble&)>& via)
      : certs_(MasterCerts::Make()), master_(certs_, options) {
    certs_.WriteGatewayFiles(dir_.Path());
    auto files = util::cert::CertConfig::Defaults();
    files.Dir = dir_.Path();
    client_ = std::make_unique<mc::DefaultMasterClient>(proto::socket::connection::GetConnectionHandler(),
                                                        dev::GetManager(), cmd::GetClientCommandHandler(), pool_,
                                                        files, timing);
    const auto address = via ? via(master_) : master_.Address();
    run_ = std::thread([this, address] { client_->Run(address, 4 << 20, nullptr, nullptr, nullptr); });
  }
  static mc::Timing fastPasses() {
    mc::Timing timing;
    timing.pause = 50ms;
    return timing;
  }
  ~InProcessLink() {
    client_->Stop();
    run_.join();
  }
  MasterDouble& Master() { return master_; }

 private:
  TempDir dir_;
  MasterCerts certs_;
  MasterDouble master_;
  cmd::CommandPool pool_{cmd::kUnnamedRuns, cmd::kUnnamedQueue};
  std::unique_ptr<mc::DefaultMasterClient> client_;
  std::thread run_;
};

// Status changes for the status relays to write.
void publishChanges(int n) {
  for (int i = 0; i < n; ++i) {
    auto change = std::make_shared<dev::StatusChange>();
    change->DeviceID = 4000 + static_cast<std::uint32_t>(i);
    change->Status = dev::data::Status::TCP_CONNECTED;
    change->Timestamp = std::chrono::system_clock::now();
    dev::GetManager().NotifyChange(change);
  }
}

// Session after session ends with relays open: read by the master, or
// backed up because it stopped reading them, or left idle. The RPC library's
// objects that a relay's call uses stay until its last reaction has run.
TEST(MasterSessionChurnTest, SessionsWithRelaysComeAndGo) {
  InProcessLink link;
  auto& master = link.Master();
  constexpr std::size_t kSessions = 60;
  for (std::size_t s = 1; s <= kSessions; ++s) {
    SCOPED_TRACE(s);
    ASSERT_TRUE(master.WaitSession(s, 30s));
    master.StopReadingRelays(false);
    qnex::connect::SubscribeStatusRequest status;
    status.set_queuesize(8);
    qnex::event::SubscribeRealtimeLogRequest events;
    events.set_queuesize(8);
    for (int i = 0; i < 3; ++i) {
      auto reply = master.Call(Wrap(status));
      ASSERT_TRUE(reply);
      ASSERT_FALSE(ErrorOf(*reply)) << ErrorOf(*reply)->msg();
      reply = master.Call(Wrap(events));
      ASSERT_TRUE(reply);
      ASSERT_FALSE(ErrorOf(*reply)) << ErrorOf(*reply)->msg();
    }
    switch (s % 3) {
      case 0:  // read
        publishChanges(20);
        break;
      case 1:  // backed up
        master.StopReadingRelays(true);
        publishChanges(400);
        break;
      default:  // idle
        break;
    }
    master.EndCommandStream();
  }
  ASSERT_TRUE(master.WaitSession(kSessions + 1, 30s));
  master.StopReadingRelays(false);
  EXPECT_TRUE(Eventually([&] { return master.OpenRelays() == 0; }, 20s)) << master.OpenRelays();
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the process has allocated and not freed (the sanitizer's count
// under the address sanitizer, else the allocator's).
std::size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A relay costs the same after tens of thousands of messages as after a few,
// though the master sends nothing back (no header) until the stream ends.
TEST(MasterRelayMemoryTest, RelaysStayFlatWithoutTheMastersHeaders) {
  InProcessLink link;
  auto& master = link.Master();
  ASSERT_TRUE(master.WaitSession(1, 30s));
  master.KeepRelayed(false);
  qnex::event::SubscribeRealtimeLogRequest events;
  events.set_queuesize(1024);
  auto reply = master.Call(Wrap(events));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(ErrorOf(*reply)) << ErrorOf(*reply)->msg();
  qnex::connect::SubscribeStatusRequest status;
  status.set_queuesize(1024);
  reply = master.Call(Wrap(status));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(ErrorOf(*reply)) << ErrorOf(*reply)->msg();
  ASSERT_TRUE(Eventually([&] { return master.OpenRelays() == 2; }));

  namespace ev = proto::command::event;
  std::uint32_t next = 1;
  // Relays `n` messages on each relay, a batch at a time, so that none is
  // dropped for a full queue.
  const auto relay = [&](std::size_t n) {
    const std::size_t start = master.RelayedCount();
    for (std::size_t done = 500; done <= n; done += 500) {
      for (int i = 0; i < 500; ++i, ++next) {
        auto e = std::make_shared<ev::data::VL2EventWithTemperature>();
        e->Event.ID = next;
        e->Event.DeviceID = 4711;
        ev::GetEventHandler().SendRealtimeLog(e);
      }
      publishChanges(500);
      if (!Eventually([&] { return master.RelayedCount() >= start + 2 * done; }, 30s)) return false;
    }
    return true;
  };
  ASSERT_TRUE(relay(2000));
  const std::size_t before = allocatedBytes();
  constexpr std::size_t kMessages = 20000;
  ASSERT_TRUE(relay(kMessages));
  const std::size_t after = allocatedBytes();
  const long long grown = static_cast<long long>(after) - static_cast<long long>(before);
  std::printf("Allocated bytes after %zu more messages on each of two relays: %+lld\n", kMessages, grown);
  EXPECT_LT(grown, 1 << 20);
}

// A master that stops answering on an open connection (a hung host, a
// half-open link) is found by the keep-alive pings: the session ends and the
// gateway subscribes again once the path is back. Pings here come every
// second, to a master that takes them.
TEST(MasterKeepAliveTest, HungConnectionIsFoundByKeepAlive) {
  mc::Timing timing = InProcessLink::fastPasses();
  timing.keepAliveTime = 1s;
  timing.keepAliveTimeout = 1s;
  std::unique_ptr<TcpProxy> proxy;
  InProcessLink link(timing, {.permissivePings = true}, [&](const MasterDouble& m) {
    const auto& a = m.Address();
    proxy = std::make_unique<TcpProxy>(static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
    return "127.0.0.1:" + std::to_string(proxy->Port());
  });
  auto& master = link.Master();
  ASSERT_TRUE(master.WaitSession(1, 30s));
  LogCapture log;
  proxy->SetFrozen(true);
  EXPECT_TRUE(log.WaitFor("Cannot receive a command from the gateway", 10s));
  proxy->SetFrozen(false);
  EXPECT_TRUE(master.WaitSession(2, 30s));
  auto reply = master.Call(Wrap(qnex::connect::GetDeviceListRequest()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sessionid(), master.Subscriptions().back().sessionID);
}

}  // namespace
}  // namespace relvane::test
