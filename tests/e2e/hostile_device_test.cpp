// Devices that abuse the link, against the real gateway: each one loses its
// own link with a logged reason, while the gateway keeps running and keeps
// serving the well-behaved device beside it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/device/device.grpc.pb.h"
#include "tests/support/devices.h"
#include "tools/devsim/device.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
namespace devsim = tools::devsim;

constexpr std::uint32_t kGood = 7001;

class HostileDevice : public ::testing::Test {
 protected:
  void Start(GatewayOptions options = {}) {
    gw = std::make_unique<Gateway>(std::move(options));
    gw->Start();
    AllowAll(*gw);
    good = ConnectDevice(*gw, kGood, 2);
    ASSERT_TRUE(WaitStatus(*gw, kGood, qnex::connect::TCP_CONNECTED));
  }

  std::unique_ptr<devsim::Device> Hostile(std::uint32_t id, const devsim::Misbehaviour& m, bool tls = false) {
    auto o = DeviceOptions(*gw, id, 2, tls);
    o.misbehave = m;
    auto d = std::make_unique<devsim::Device>(o);
    auto st = d->Connect("127.0.0.1", tls ? gw->DeviceSSLPort() : gw->DevicePort());
    EXPECT_TRUE(st) << st.error().Text();
    return d;
  }

  // Starts the gateway at the log level, connects the abuser, lets it be
  // provoked, and waits until the gateway has dropped it.
  std::unique_ptr<devsim::Device> DroppedAbuser(std::uint32_t id, const devsim::Misbehaviour& m, int logLevel,
                                                const std::function<void()>& provoke = {}, bool tls = false) {
    GatewayOptions o;
    o.config_patch = {{"log", {{"level", logLevel}}}};
    Start(o);
    StatusWatcher watch(*gw);
    auto bad = Hostile(id, m, tls);
    EXPECT_TRUE(watch.WaitFor(id, tls ? qnex::connect::TLS_CONNECTED : qnex::connect::TCP_CONNECTED));
    if (provoke) provoke();
    EXPECT_TRUE(watch.WaitFor(id, qnex::connect::DISCONNECTED, 60s));
    EXPECT_TRUE(bad->WaitDisconnected(30s));
    return bad;
  }

  grpc::Status Reboot(std::uint32_t id) {
    qnex::device::RebootRequest req;
    req.set_deviceid(id);
    qnex::device::RebootResponse resp;
    auto ctx = Ctx();
    return gw->Device()->Reboot(ctx.get(), req, &resp);
  }

  // The gateway still runs and the well-behaved device still gets commands.
  void ExpectGoodDeviceServed() {
    ASSERT_TRUE(gw->Running());
    good->ClearLog();
    auto st = Reboot(kGood);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(good->WaitForCommand(devsim::cmd::kReboot));
  }

  std::unique_ptr<Gateway> gw;
  std::unique_ptr<devsim::Device> good;
};

// A device that sends keep-alive requests without end and reads none of the
// answers: the answers pile up behind its full socket until their bound,
// then its link is closed, plain and over TLS (this used to end in a stack
// overflow when the write deadline failed the backlog).
TEST_F(HostileDevice, KeepAliveFloodWithoutReading) {
  devsim::Misbehaviour m;
  m.neverRead = true;
  m.receiveBuffer = 4096;
  m.floodKeepAlives = -1;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    // Errors only: a few trace lines per keep-alive otherwise.
    auto bad = DroppedAbuser(7002, m, 1, {}, tls);
    EXPECT_TRUE(gw->WaitForLog("exceeds the limit of 1048576 bytes. Close the connection"));
    EXPECT_GT(bad->GetStats().keepAlivesSent, 0u);
    ExpectGoodDeviceServed();
    good.reset();
    gw.reset();
  }
}

// A device that sends keep-alive requests back to back and reads every
// answer: past its burst the gateway reads its link only at the budget's
// rate (10,000 packets a second after the first 50,000), so the answers it
// gets are capped whatever the machine, it keeps its link, one warning is
// logged, and the well-behaved device's calls are served meanwhile. The
// flood is waited for until it has passed the burst, however slowly a loaded
// machine lets the two ends go.
TEST_F(HostileDevice, KeepAliveFloodWhileReading) {
  GatewayOptions o;
  o.config_patch = {{"log", {{"level", 2}}}};
  Start(o);
  StatusWatcher watch(*gw);
  devsim::Misbehaviour m;
  m.floodKeepAlives = -1;
  const auto start = std::chrono::steady_clock::now();
  auto bad = Hostile(7401, m);
  ASSERT_TRUE(watch.WaitFor(7401, qnex::connect::TCP_CONNECTED));
  for (int i = 0; i < 10; ++i) ExpectGoodDeviceServed();
  const std::string warning = "Too many packets of the device's own: more than 10000 a second and 50000 at once";
  ASSERT_TRUE(gw->WaitForLog(warning, 300s));
  EXPECT_TRUE(Eventually([&] { return bad->GetStats().keepAliveResponses > 50000; }, 120s));
  for (int i = 0; i < 3; ++i) ExpectGoodDeviceServed();
  const auto s = bad->GetStats();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(static_cast<double>(s.keepAliveResponses), 50000 + 10000 * secs) << secs << " s";
  EXPECT_GT(s.keepAlivesSent, s.keepAliveResponses);
  EXPECT_TRUE(bad->Connected());
  const auto log = gw->Log();
  EXPECT_EQ(log.find("Too many packets of the device's own"), log.rfind("Too many packets of the device's own"))
      << "once, not per packet";
}

// Headers that announce more than one packet may carry, plain and over TLS,
// among them sizes that pass 4 GiB once rounded up to the cipher block
// (they used to wrap to an empty payload and leave the stream out of step).
TEST_F(HostileDevice, LyingHeaders) {
  Start();
  struct Case {
    std::uint32_t size;
    bool tls;
    const char* announced;
  };
  std::uint32_t id = 7100;
  for (const Case c : {Case{(16u << 20) + 1, false, "16777232"}, Case{0xFFFFFFF1u, false, "4294967296"},
                       Case{0xFFFFFFFFu, true, "4294967296"}}) {
    SCOPED_TRACE(c.announced);
    devsim::Misbehaviour m;
    m.lyingPayloadSize = c.size;
    auto bad = Hostile(++id, m, c.tls);
    EXPECT_TRUE(bad->WaitDisconnected(20s));
    EXPECT_TRUE(gw->WaitForLog(fmt::format("Cannot receive payload: Payload of {} bytes exceeds the limit of "
                                           "16777216 bytes",
                                           c.announced)));
  }
  ExpectGoodDeviceServed();
}

// A reply of empty fragments without end, here to a command that takes the
// first packet as its reply (the rest find no waiter): the run is still one
// reply, held to the fragment limit, and the link is dropped past it. The
// log is kept to panics: every stray packet is an error line otherwise.
TEST_F(HostileDevice, EndlessEmptyFragments) {
  devsim::Misbehaviour m;
  m.emptyFragments = -1;
  auto bad = DroppedAbuser(7201, m, 0, [&] { (void)Reboot(7201); });
  EXPECT_GT(bad->GetStats().junkPackets, 65536u);
  ExpectGoodDeviceServed();
}

// A stray packet in front of the handshake reply is skipped and the wait
// for the reply goes on.
TEST_F(HostileDevice, StrayPacketBeforeTheHandshakeReply) {
  Start();
  devsim::Device dev(DeviceOptions(*gw, 7301));
  auto ka = devsim::MakeHeader(7301, devsim::cmd::kKeepAlive, 9);
  dev.SetFault(devsim::cmd::kHandshake, {.junk = devsim::EncodePacket(ka, {}, nullptr), .times = 1});
  ASSERT_TRUE(dev.Connect("127.0.0.1", gw->DevicePort()));
  ASSERT_TRUE(WaitStatus(*gw, 7301, qnex::connect::TCP_CONNECTED));
  EXPECT_TRUE(gw->WaitForLog("Ignore stray packet: {[123 123 60 60] 0 7301 0 0 9 0 1 0 0 VL2_CMD_KEEP_ALIVE 0 0}"));
}

}  // namespace
}  // namespace relvane::test
