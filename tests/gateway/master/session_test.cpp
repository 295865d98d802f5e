// The gateway's own client of a master, in this process, against the master
// double over mutual TLS: with a short pause between sessions, many sessions
// come and go, with relays open and commands waiting when they end.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/master/client/client.h"
#include "gateway/master/command/handler.h"
#include "proto/device/manager.h"
#include "proto/socket/connection/connection.h"
#include "service/connect/connect.pb.h"
#include "service/event/event.pb.h"
#include "tests/support/gateway.h"
#include "tests/support/master.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
namespace dev = proto::device;
namespace mc = gateway::master::client;
namespace cmd = gateway::master::command;

// A client of the master double, its passes 50 ms apart.
class InProcessLink {
 public:
  InProcessLink() : certs_(MasterCerts::Make()), master_(certs_) {
    certs_.WriteGatewayFiles(dir_.Path());
    auto files = util::cert::CertConfig::Defaults();
    files.Dir = dir_.Path();
    mc::Timing timing;
    timing.pause = 50ms;
    client_ = std::make_unique<mc::DefaultMasterClient>(proto::socket::connection::GetConnectionHandler(),
                                                        dev::GetManager(), cmd::GetClientCommandHandler(), pool_,
                                                        files, timing);
    run_ = std::thread([this] { client_->Run(master_.Address(), 4 << 20, nullptr, nullptr, nullptr); });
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
  cmd::CommandPool pool_{cmd::kCommandThreads, cmd::kCommandQueue};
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

}  // namespace
}  // namespace relvane::test
