// The device side of the gateway in one process: the device server with
// admission, the device manager with reconnection, and the device commands,
// against simulated devices over loopback sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <asio/connect.hpp>
#include <asio/write.hpp>
#include <asio/ip/tcp.hpp>

#include "gateway/service/multi.h"
#include "proto/command/conn/conn.h"
#include "proto/command/maintenance/handler.h"
#include "proto/device/manager.h"
#include "proto/handler/accept/accept.h"
#include "proto/listener/listener.h"
#include "proto/settings/settings.h"
#include "tests/support/gateway.h"
#include "tools/devsim/device.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;
using proto::device::data::Status;
using proto::device::data::Type;
namespace devsim = tools::devsim;

// Runs the device server and device manager against simulated devices and bare sockets on
// loopback, and checks outcomes from three sides: the status changes in the subscription, the
// manager's lists, and the simulated device's own state. Most tests set an accept filter or an
// automatic entry, wait for the status change that proves the link is up, then fetch the
// connection and send commands through it. Server, manager and time-outs are reached through
// global accessors, so SetUp and TearDown must put back what a test changes. Status changes are
// consumed as they are read, so expectations have to follow the order of events.
class DeviceSide : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MakeCertificates(dir_.Path());
    proto::settings::GetCertConfig().Dir = dir_.Path();
    auto& t = proto::settings::GetTimeoutConfig();
    // Written again before each test because some tests set CmdTimeout to 1000 or 60000 in these
    // same global settings, and a leftover value would change how long the next test's handshakes
    // live.
    t.CmdTimeout = 2000;
    t.UpgradeCmdTimeout = 5000;
    proto::settings::GetServerConfig().ReconnectInterval = 1000;

    mgr_ = &proto::device::GetManager();
    // Subscribed before the server starts, so that no status change can be published ahead of the
    // queue that the tests read.
    auto sub = mgr_->Subscribe(256);
    ASSERT_TRUE(sub);
    sub_ = *sub;
    // Port 0 lets the system pick a free port for each listener. The real numbers are read back
    // below, and a zero there would mean that a listener is not bound.
    ASSERT_TRUE(server().Start(0, 0, proto::handler::accept::Accept));
    tcpPort_ = server().TCPPort();
    sslPort_ = server().SSLPort();
    ASSERT_NE(tcpPort_, 0);
    ASSERT_NE(sslPort_, 0);
  }
  void TearDown() override {
    mgr_->Unsubscribe(sub_);
    server().Stop();
    // One test lowers the limit to 4, and the server object outlives the fixture, so the default
    // has to be put back for the tests that follow.
    server().SetMaxHandshakes(proto::listener::kDefaultMaxHandshakes);
  }

  static proto::listener::DefaultDeviceServer& server() { return proto::listener::GetDeviceServer(); }
  static proto::command::maintenance::DeviceHandler& commands() { return proto::command::maintenance::GetDeviceHandler(); }

  // The next status change of the device, skipping other devices' changes.
  std::optional<Status> NextStatus(std::uint32_t id, std::chrono::milliseconds wait = 5s) {
    // The deadline is fixed once, so changes of other devices use up the wait instead of
    // restarting it: with 5 s, a foreign change after 2 s leaves 3 s for the next pop.
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      proto::device::StatusChangePtr c;
      // Any outcome but a value ends the search with an empty result, which lets a test compare
      // with nullopt to assert that nothing was published.
      if (sub_->PopFor(left, c) != proto::device::StatusQueue::Wait::kValue) return std::nullopt;
      // A change of another device is dropped here for good. A test that needs changes of two
      // devices must ask for them in the order they are published.
      if (c->DeviceID == id) return c->Status;
    }
  }

  // Gives a copy of the entry as it stands at the call. It does not follow later changes, so a
  // test calls again after each step; an id that is not listed gives an empty result.
  std::optional<proto::device::DeviceInfo> Entry(std::uint32_t id) {
    for (const auto& d : mgr_->GetDeviceList()) {
      if (d.DeviceID == id) return d;
    }
    return std::nullopt;
  }

  // Only builds the device. The test then decides the direction, with Connect to dial the gateway
  // or Listen to be dialled by it. The type number is what the device announces: the tests expect
  // 3 to show as MOLTA_A, 10 as DRAVIN_A and 14 as NERRA_A.
  std::unique_ptr<devsim::Device> Device(std::uint32_t id, devsim::Transport transport = devsim::Transport::kPlain,
                                         std::uint32_t type = 3) {
    devsim::Options o;
    o.id = id;
    o.type = type;
    o.transport = transport;
    return std::make_unique<devsim::Device>(o);
  }

  // Connects a device that the filter admits and waits until it is listed.
  std::unique_ptr<devsim::Device> Admitted(std::uint32_t id, std::uint32_t maxPacketSize = 0) {
    devsim::Options o;
    o.id = id;
    o.type = 3;
    o.handshake.MaxPacketSize = maxPacketSize;
    auto d = std::make_unique<devsim::Device>(o);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one. A failed connection therefore still hands back the device.
    EXPECT_TRUE(d->Connect("127.0.0.1", tcpPort_));
    // This takes the connected change out of the queue, so the caller's next NextStatus for this
    // id sees only what happens after admission.
    EXPECT_EQ(NextStatus(id), Status::TCP_CONNECTED);
    return d;
  }

  // A peer that connects and then says nothing.
  asio::ip::tcp::socket Silent(std::uint16_t port) {
    asio::ip::tcp::socket s(io_);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The connection lasts as long as the caller keeps the returned socket; destroying it closes
    // the link, which is how a test makes such a peer go away.
    return s;
  }

  // Whether the gateway closes the socket within the wait (any read error
  // counts; bytes it sends meanwhile are read and dropped).
  static bool ClosedByGateway(asio::ip::tcp::socket& s, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    // A blocking read on a quiet connection would never return to check the deadline.
    // Non-blocking, it reports would_block, and the loop keeps control.
    s.non_blocking(true);
    std::array<std::uint8_t, 512> buf;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      s.read_some(asio::buffer(buf), ec);
      if (ec && ec != asio::error::would_block) return true;
      // Sleeps only when there was nothing to read. After a successful read the loop goes straight
      // on, so a close behind queued bytes is found quickly.
      if (ec) std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Sockets need a context to exist, but the fixture and tests use them only with synchronous
  // calls, so nothing has to run it. It is declared first among the members and so destroyed last.
  asio::io_context io_;
  test::TempDir dir_;
  proto::device::DeviceManager* mgr_ = nullptr;
  proto::device::StatusChan sub_;
  std::uint16_t tcpPort_ = 0;
  std::uint16_t sslPort_ = 0;
};

TEST_F(DeviceSide, PlainDeviceIsRefusedAndListedUntilTheFilterAdmitsIt) {
  auto d = Device(101);
  ASSERT_TRUE(d->Connect("127.0.0.1", tcpPort_));
  ASSERT_TRUE(d->WaitHandshake()) << "refusal comes after the handshake";
  ASSERT_TRUE(d->WaitDisconnected());
  EXPECT_EQ(NextStatus(101), Status::TCP_NOT_ALLOWED);
  EXPECT_FALSE(Entry(101));

  auto pending = mgr_->GetPendingList();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].DeviceID, 101u);
  EXPECT_EQ(pending[0].Type, Type::MOLTA_A);
  EXPECT_EQ(pending[0].IPAddr, "127.0.0.1") << "the peer address in IPv4 form, without port";
  auto firstTry = pending[0].LastTryTime;
  EXPECT_LE(std::chrono::system_clock::now() - firstTry, 1min);

  // A second refusal keeps one entry with the later time.
  ASSERT_TRUE(d->Connect("127.0.0.1", tcpPort_));
  ASSERT_TRUE(d->WaitDisconnected());
  EXPECT_EQ(NextStatus(101), Status::TCP_NOT_ALLOWED);
  pending = mgr_->GetPendingList();
  ASSERT_EQ(pending.size(), 1u);
  // Not strictly greater, because two tries close together may read the same clock value.
  EXPECT_GE(pending[0].LastTryTime, firstTry);

  ASSERT_TRUE(mgr_->SetAcceptFilter({.DeviceIDs = {101}}));
  ASSERT_TRUE(d->Connect("127.0.0.1", tcpPort_));
  EXPECT_EQ(NextStatus(101), Status::TCP_CONNECTED);
  auto dev = Entry(101);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->ConnectionMode, proto::device::kDeviceToServer);
  // A device that dialled in has no port the gateway could dial, so the entry holds 0. An
  // automatic entry carries the port it was given.
  EXPECT_EQ(dev->Port, 0);
  EXPECT_EQ(dev->IPAddr, "127.0.0.1");
  EXPECT_EQ(dev->Type, Type::MOLTA_A);
  EXPECT_FALSE(dev->AutoReconnect);
  EXPECT_FALSE(dev->UseSSL);
  EXPECT_TRUE(mgr_->GetPendingList().empty()) << "admission takes the device off the pending list";

  // The admitted link carries commands, encrypted with the session key.
  auto conn = mgr_->GetConn(101);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(commands().Reboot(*conn, 101));
  // Counted by the simulator itself, so the command is shown to have arrived and not merely to
  // have returned success.
  EXPECT_EQ(d->State().GetCounters().reboots, 1u);

  d->Close();
  EXPECT_EQ(NextStatus(101), Status::DISCONNECTED);
  EXPECT_FALSE(Entry(101)) << "a device that connected in is forgotten when it leaves";
}

TEST_F(DeviceSide, TlsDeviceIsRefusedThenAdmittedByAddress) {
  auto d = Device(202, devsim::Transport::kTLS, 10);
  ASSERT_TRUE(d->Connect("127.0.0.1", sslPort_));
  ASSERT_TRUE(d->WaitDisconnected());
  EXPECT_EQ(NextStatus(202), Status::TLS_NOT_ALLOWED);
  auto pending = mgr_->GetPendingList();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Type, Type::DRAVIN_A);

  // The filter names only the address. Device 202 is admitted although its id is listed nowhere,
  // and the match works without the peer's changing source port.
  ASSERT_TRUE(mgr_->SetAcceptFilter({.IPAddrs = {"127.0.0.1"}}));
  ASSERT_TRUE(d->Connect("127.0.0.1", sslPort_));
  EXPECT_EQ(NextStatus(202), Status::TLS_CONNECTED);
  auto dev = Entry(202);
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->UseSSL);

  auto conn = mgr_->GetConn(202);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(commands().SetTime(*conn, 202, 1700000000u));
  auto t = commands().GetTime(*conn, 202);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, 1700000000u);
  EXPECT_EQ(d->State().Time(), 1700000000u);
}

TEST_F(DeviceSide, FailedHandshakeLeavesNoTrace) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tcpPort_));
  // Closed before a single byte is sent, so the gateway never learns an id and has nothing to list
  // or publish for this peer.
  s.close();
  auto d = Device(303);
  ASSERT_TRUE(mgr_->SetAcceptFilter({.AllowAll = true}));
  ASSERT_TRUE(d->Connect("127.0.0.1", tcpPort_));
  // The first change seen is that of the device that came after.
  proto::device::StatusChangePtr c;
  // Pops the queue directly, because NextStatus would silently skip a stray change left by the
  // failed peer, which is the very thing this test must catch.
  ASSERT_EQ(sub_->PopFor(5s, c), proto::device::StatusQueue::Wait::kValue);
  EXPECT_EQ(c->DeviceID, 303u);
  EXPECT_EQ(c->Status, Status::TCP_CONNECTED);
  EXPECT_TRUE(mgr_->GetPendingList().empty());
  EXPECT_EQ(mgr_->GetDeviceList().size(), 1u);
}

TEST_F(DeviceSide, AcceptLoopOutlivesRunningOutOfDescriptors) {
  ASSERT_TRUE(mgr_->SetAcceptFilter({.AllowAll = true}));
  // A peer in another process connects while this process has no descriptor
  // left, so accepting it fails for a while.
  const std::string marker = dir_.File("peer-connected");
  // The trailing ampersand makes the shell return at once. The peer's connect succeeds without an
  // accept, since the system completes it in the listen queue; the marker file is written only
  // after that.
  const std::string peer = fmt::format(
      "python3 -c 'import socket,time; s=socket.create_connection((\"127.0.0.1\",{})); "
      "open(\"{}\",\"w\").close(); time.sleep(5)' >/dev/null 2>&1 &",
      tcpPort_, marker);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free descriptor number, and closing it frees that number again, so this
  // finds where the next descriptor would go.
  int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  // Started before the limit is lowered, because a child process inherits the limit and could not
  // open its own files or socket under it.
  ASSERT_EQ(std::system(peer.c_str()), 0);
  rlimit tight = old;
  // The limit is one above the highest number allowed. If the lowest free number is 12, a limit of
  // 12 permits 0 to 11, so the next accept has no number to take.
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // stat needs no descriptor: wait until the peer is connected, then let the
  // loop fail a few times.
  struct stat st {};
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (stat(marker.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);
  // Restored before the marker is checked, since a failing ASSERT leaves the test and would
  // otherwise leave the whole process without descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(stat(marker.c_str(), &st), 0) << "the peer never connected";

  // The loop is still there for the next device.
  auto d = Device(61);
  ASSERT_TRUE(d->Connect("127.0.0.1", tcpPort_));
  EXPECT_EQ(NextStatus(61, 8s), Status::TCP_CONNECTED);
}

TEST_F(DeviceSide, SilentPeersNeverKeepADeviceOut) {
  ASSERT_TRUE(mgr_->SetAcceptFilter({.AllowAll = true}));
  // Peers that never answer hold their handshake for its whole time-out.
  proto::settings::GetTimeoutConfig().CmdTimeout = 60000;
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 150; ++i) silent.push_back(Silent(tcpPort_));
  for (int i = 0; i < 50; ++i) silent.push_back(Silent(sslPort_));
  // The count covers both listeners: 150 plain and 50 TLS peers. With the time-out at 60000 none
  // of them expires soon, so the devices below must get in beside them and not after them.
  ASSERT_TRUE(test::Eventually([] { return server().Handshaking() >= 200; }));

  // Real devices are admitted at once all the same, on both listeners.
  auto plain = Device(71);
  ASSERT_TRUE(plain->Connect("127.0.0.1", tcpPort_));
  EXPECT_EQ(NextStatus(71, 15s), Status::TCP_CONNECTED);
  auto tls = Device(72, devsim::Transport::kTLS);
  ASSERT_TRUE(tls->Connect("127.0.0.1", sslPort_));
  EXPECT_EQ(NextStatus(72, 15s), Status::TLS_CONNECTED);
  EXPECT_TRUE(mgr_->GetPendingList().empty());
}

TEST_F(DeviceSide, StrayPacketsNeverExtendTheHandshake) {
  ASSERT_TRUE(mgr_->SetAcceptFilter({.AllowAll = true}));
  // Short, so that the one deadline passes well within the 15 s allowed below. With a packet every
  // 200 ms, a wait restarted by each packet would never run out.
  proto::settings::GetTimeoutConfig().CmdTimeout = 1000;
  auto peer = Silent(tcpPort_);
  util::conv::Bytes keepAlive;
  ASSERT_TRUE(proto::command::conn::MakeKeepAliveRequest(9).Marshall(keepAlive));

  // The peer answers the handshake request with keep-alives, five a second:
  // each is skipped, none restarts the wait, and the handshake ends at its
  // one deadline.
  std::atomic<bool> stop{false};
  auto sender = std::async(std::launch::async, [&] {
    while (!stop) {
      std::error_code ec;
      asio::write(peer, asio::buffer(keepAlive), ec);
      if (ec) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  asio::ip::tcp::socket reader(io_);
  // A second descriptor for the same connection gives this thread a socket object of its own to
  // read from while the sender writes through the first; one asio socket object must not be used
  // from two threads at once.
  reader.assign(asio::ip::tcp::v4(), ::dup(peer.native_handle()));
  EXPECT_TRUE(ClosedByGateway(reader, 15s)) << "the peer still held its handshake open";
  // Must come before get, which waits for the sender to finish. If the gateway had not closed the
  // link, the sender would otherwise go on writing and get would not return.
  stop = true;
  sender.get();
  // The keep-alives carry id 9, but an id in a stray packet does not stand in for a handshake, so
  // no device is listed under it.
  EXPECT_FALSE(Entry(9));
  EXPECT_TRUE(mgr_->GetPendingList().empty());
}

TEST_F(DeviceSide, ConnectionsBeyondTheHandshakeLimitAreClosedAtOnce) {
  ASSERT_TRUE(mgr_->SetAcceptFilter({.AllowAll = true}));
  proto::settings::GetTimeoutConfig().CmdTimeout = 60000;
  server().SetMaxHandshakes(4);
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(Silent(tcpPort_));
  ASSERT_TRUE(test::Eventually([] { return server().Handshaking() == 4; }));

  auto extra = Silent(tcpPort_);
  // The four waiting handshakes run on a time-out of 60000, so a close within 15 s can only come
  // from the limit and not from an expired handshake.
  EXPECT_TRUE(ClosedByGateway(extra, 15s));
  EXPECT_EQ(server().Handshaking(), 4u);

  // The places come back as the silent peers go.
  silent.clear();
  ASSERT_TRUE(test::Eventually([] { return server().Handshaking() == 0; }));
  auto d = Device(73);
  ASSERT_TRUE(d->Connect("127.0.0.1", tcpPort_));
  EXPECT_EQ(NextStatus(73), Status::TCP_CONNECTED);
}

TEST_F(DeviceSide, SameIdConnectingAgainClosesTheOlderLink) {
  ASSERT_TRUE(mgr_->SetAcceptFilter({.AllowAll = true}));
  auto first = Admitted(7);
  auto second = Device(7);
  ASSERT_TRUE(second->Connect("127.0.0.1", tcpPort_));
  ASSERT_TRUE(second->WaitHandshake());
  EXPECT_TRUE(first->WaitDisconnected()) << "the older link is closed";

  // The older link's end is no news: nothing is published, the entry stays.
  EXPECT_EQ(NextStatus(7, 500ms), std::nullopt);
  auto dev = Entry(7);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->Status, Status::TCP_CONNECTED);

  auto conn = mgr_->GetConn(7);
  ASSERT_TRUE(conn);
  // Both devices announce id 7, so the lock state tells which link the manager handed out: it has
  // to reach the second device and leave the first untouched.
  ASSERT_TRUE(commands().LockDevice(*conn, 7));
  EXPECT_TRUE(second->State().Locked());
  EXPECT_FALSE(first->State().Locked());
}

TEST_F(DeviceSide, AutomaticConnectionIsKeptUpAndRetriedQuietly) {
  auto d = Device(21);
  auto port = d->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  ASSERT_TRUE(mgr_->AddAsyncConnection({{.DeviceID = 21, .IPAddr = "127.0.0.1", .Port = *port}}));
  EXPECT_EQ(NextStatus(21), Status::TCP_CONNECTED) << "dialled at once, not after the interval";
  auto dev = Entry(21);
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->AutoReconnect);
  EXPECT_EQ(dev->ConnectionMode, proto::device::kServerToDevice);
  EXPECT_EQ(dev->Port, *port);

  // The device drops the link: DISCONNECTED, then it is dialled again.
  d->Close();
  EXPECT_EQ(NextStatus(21), Status::DISCONNECTED);
  EXPECT_EQ(NextStatus(21), Status::TCP_CONNECTED);
  EXPECT_TRUE(d->WaitSessions(2));

  // The device goes away for good: one CANNOT_CONNECT, however many passes.
  d->StopListening();
  d->Close();
  EXPECT_EQ(NextStatus(21), Status::DISCONNECTED);
  EXPECT_EQ(NextStatus(21), Status::TCP_CANNOT_CONNECT);
  // The silence has to outlast several attempts to mean anything: 2500 ms spans at least two
  // passes at the interval of 1000 set in SetUp.
  EXPECT_EQ(NextStatus(21, 2500ms), std::nullopt) << "later failed attempts publish nothing";
  EXPECT_EQ(Entry(21)->Status, Status::TCP_CANNOT_CONNECT);

  // ... and comes back on the same port.
  ASSERT_TRUE(d->Listen("127.0.0.1", *port));
  EXPECT_EQ(NextStatus(21), Status::TCP_CONNECTED);

  // Deleting the entry also ends the live link. Disconnect, by contrast, leaves an automatic entry
  // in place to be dialled again.
  ASSERT_TRUE(mgr_->DeleteAsyncConnection({21}));
  EXPECT_EQ(NextStatus(21), Status::DISCONNECTED);
  EXPECT_FALSE(Entry(21));
}

TEST_F(DeviceSide, UnreachableTargetsDelayNoOtherReconnection) {
  // A listener that never accepts, its queue full: the system drops every
  // further connection attempt silently, as a host that drops SYNs would.
  asio::ip::tcp::acceptor black(io_);
  black.open(asio::ip::tcp::v4());
  black.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  black.listen(0);
  const auto blackPort = black.local_endpoint().port();
  std::vector<asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 3; ++i) {
    // Started without waiting: the later ones are dropped too.
    fillers.emplace_back(io_);
    fillers.back().open(asio::ip::tcp::v4());
    fillers.back().non_blocking(true);
    auto to = black.local_endpoint();
    (void)::connect(fillers.back().native_handle(), to.data(), static_cast<socklen_t>(to.size()));
  }
  // Gives the fillers time to occupy the queue before the manager's attempts arrive.
  std::this_thread::sleep_for(200ms);

  std::vector<proto::device::AsyncConnectInfo> unreachable;
  for (std::uint32_t i = 0; i < 40; ++i) unreachable.push_back({.DeviceID = 3000 + i, .IPAddr = "127.0.0.1", .Port = blackPort});
  ASSERT_TRUE(mgr_->AddAsyncConnection(unreachable));
  std::this_thread::sleep_for(500ms);  // all of them are being dialled

  auto d = Device(24);
  auto port = d->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  ASSERT_TRUE(mgr_->AddAsyncConnection({{.DeviceID = 24, .IPAddr = "127.0.0.1", .Port = *port}}));
  // Dialled one after another, 40 targets that each took only a second would hold device 24 back
  // for 40 s, far beyond this wait. The call also discards changes of the unreachable devices, so
  // their state is read from the list below.
  EXPECT_EQ(NextStatus(24, 15s), Status::TCP_CONNECTED);

  // The unreachable ones fail at their own deadline, not the system's.
  EXPECT_TRUE(test::Eventually(
      [&] {
        for (std::uint32_t i = 0; i < 40; ++i) {
          auto e = Entry(3000 + i);
          // The failures come in no fixed order, so the list is polled: a single entry that is
          // missing or in another state makes the whole check run again.
          if (!e || e->Status != Status::TCP_CANNOT_CONNECT) return false;
        }
        return true;
      },
      30s));
}

TEST_F(DeviceSide, ReconnectTargetWithAnotherIdLeavesNothingBound) {
  auto other = Device(77);
  auto port = other->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // The entry writes the address in another form than the link's own.
  ASSERT_TRUE(mgr_->AddAsyncConnection({{.DeviceID = 11, .IPAddr = "127.1", .Port = *port}}));
  // The target does answer, but announces id 77 where the entry asks for 11, and that counts as a
  // failed connection for 11.
  EXPECT_EQ(NextStatus(11), Status::TCP_CANNOT_CONNECT);
  // Pass after pass the device is reached, and nothing of it stays.
  for (std::uint64_t pass = 1; pass <= 2; ++pass) {
    // Waiting for the numbered session makes sure that a new pass has really reached the device
    // before its absence from the manager is checked.
    ASSERT_TRUE(other->WaitSessions(pass));
    EXPECT_TRUE(other->WaitDisconnected());
    EXPECT_FALSE(mgr_->GetConn(77)) << "pass " << pass;
  }
  EXPECT_FALSE(Entry(77));
  EXPECT_EQ(Entry(11)->Status, Status::TCP_CANNOT_CONNECT);
}

TEST_F(DeviceSide, AutomaticTlsConnectionAndDisconnectOfIt) {
  auto d = Device(22, devsim::Transport::kTLS);
  auto port = d->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  ASSERT_TRUE(mgr_->AddAsyncConnection({{.DeviceID = 22, .IPAddr = "127.0.0.1", .Port = *port, .UseSSL = true}}));
  EXPECT_EQ(NextStatus(22), Status::TLS_CONNECTED);

  // Disconnect keeps the automatic entry; the next pass connects it again.
  mgr_->Disconnect({22});
  EXPECT_EQ(NextStatus(22), Status::DISCONNECTED);
  ASSERT_TRUE(Entry(22));
  // No call asks for this connection; it comes from the entry that Disconnect left behind.
  EXPECT_EQ(NextStatus(22), Status::TLS_CONNECTED);
}

TEST_F(DeviceSide, OneOffConnectRecordsTheAnnouncedDevice) {
  auto d = Device(23, devsim::Transport::kPlain, 14);
  auto port = d->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // No id is given, because the caller does not know it yet. The result is the id that the device
  // announces, 23 here.
  auto id = mgr_->Connect({.IPAddr = "127.0.0.1", .Port = *port});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 23u);
  EXPECT_EQ(NextStatus(23), Status::TCP_CONNECTED);
  auto dev = Entry(23);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->Type, Type::NERRA_A);
  EXPECT_FALSE(dev->AutoReconnect);

  d->StopListening();
  d->Close();
  EXPECT_EQ(NextStatus(23), Status::DISCONNECTED);
  EXPECT_FALSE(Entry(23)) << "a one-off connection is not dialled again";

  // The listener was stopped above, so nothing accepts on this port any more. Only the start of
  // the message is compared, as the rest depends on the cause reported.
  auto refused = mgr_->Connect({.IPAddr = "127.0.0.1", .Port = *port});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("Cannot connect to the device")) << refused.error().Text();
}

TEST_F(DeviceSide, FirmwareTravelsInFragmentsOfTheDevicesPacketSize) {
  ASSERT_TRUE(mgr_->SetAcceptFilter({.AllowAll = true}));
  auto a = Admitted(31, 1024);
  auto b = Admitted(32, 1024);

  util::conv::Bytes image(5000);
  // The pattern repeats every 256 bytes, but 976 is no multiple of 256, so the six chunks start
  // with different values: 0, 176, 96, 16, 192 and 112. Lost, repeated or swapped fragments would
  // therefore change the assembled image.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  proto::packet::Payload payload(image);

  auto conn = mgr_->GetConn(31);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(commands().UpgradeFirmware(*conn, 31, payload));
  auto fw = a->State().Firmware();
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0].data, image);
  EXPECT_EQ(fw[0].code, 0xFF);
  EXPECT_EQ(fw[0].param1, 5000u);
  // 5000 bytes make five full chunks of 976, which is 4880, and a last one of 120.
  EXPECT_EQ(fw[0].fragments, 6u) << "976-byte chunks for a 1024-byte packet size";

  auto [conns, missing] = mgr_->GetConns({31, 32});
  ASSERT_EQ(conns.size(), 2u);
  // The multi-device call returns the failures, so an empty result means that both devices took
  // the image.
  EXPECT_TRUE(commands().UpgradeFirmwareMulti(conns, payload).empty());
  ASSERT_EQ(b->State().Firmware().size(), 1u);
  EXPECT_EQ(b->State().Firmware()[0].data, image);
  // Device 31 was already upgraded alone above, so it now holds two images while device 32 holds
  // one.
  EXPECT_EQ(a->State().Firmware().size(), 2u);
  EXPECT_EQ(a->State().Firmware()[1].data, image) << "the shared image is sent intact to every device";
}

TEST_F(DeviceSide, MultiDeviceCommandReportsMissingAndFailingDevices) {
  ASSERT_TRUE(mgr_->SetAcceptFilter({.AllowAll = true}));
  auto ok = Admitted(41);
  auto failing = Admitted(42);
  // Device 42 stays connected and answers the reboot with an error code, so it fails in the
  // command itself, unlike 43, which has no connection at all.
  failing->SetFault(devsim::cmd::kReboot, devsim::Fault{.code = devsim::kCodeInvalidParam});

  std::vector<std::uint32_t> ids = {41, 42, 43};
  auto [conns, missing] = mgr_->GetConns(ids);
  EXPECT_EQ(conns.size(), 2u);
  EXPECT_EQ(missing, (std::vector<std::uint32_t>{43}));

  gateway::service::ErrorResponses responses;
  auto status = gateway::service::RunMulti(ids, conns, missing, &responses,
                                    [](const auto& c) { return commands().RebootMulti(c); });
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  // Three ids were asked for: 43 is missing and 42 fails, which leaves 41 as the one success. A
  // partial failure still gives INTERNAL for the whole call.
  EXPECT_EQ(status.error_message(), "1 successes, 2 failures");
  ASSERT_EQ(responses.size(), 2);
  // Missing devices come first, with code 5 for NOT_FOUND; failures of the command follow, with
  // code 13 for INTERNAL. The order is not that of the requested ids.
  EXPECT_EQ(responses[0].deviceid(), 43u);
  EXPECT_EQ(responses[0].code(), 5);
  EXPECT_EQ(responses[0].msg(), "Not found");
  EXPECT_EQ(responses[1].deviceid(), 42u);
  EXPECT_EQ(responses[1].code(), 13);
  EXPECT_TRUE(responses[1].msg().starts_with("Packet error: ")) << responses[1].msg();
  EXPECT_EQ(ok->State().GetCounters().reboots, 1u);

  // Nothing connected: no command, NotFound.
  gateway::service::ErrorResponses none;
  auto [noConns, allMissing] = mgr_->GetConns({44, 45});
  auto notFound = gateway::service::RunMulti(std::vector<std::uint32_t>{44, 45}, noConns, allMissing, &none,
                                      [](const auto& c) { return commands().RebootMulti(c); });
  EXPECT_EQ(notFound.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(notFound.error_message(), "No device found");
  // Each absent id still gets its own response, although the call as a whole already says that no
  // device was found.
  EXPECT_EQ(none.size(), 2);
}

TEST_F(DeviceSide, MaintenanceCommandsReachTheDevice) {
  ASSERT_TRUE(mgr_->SetAcceptFilter({.AllowAll = true}));
  auto d = Admitted(51);
  auto c = mgr_->GetConn(51);
  ASSERT_TRUE(c);
  auto& h = commands();
  const auto& conn = *c;

  auto caps = h.GetCapability(conn, 51);
  ASSERT_TRUE(caps);
  // The expected values come from decoding the simulator's own default bytes with the same
  // decoder, so the test holds when those defaults change. It checks the exchange and not the
  // decoder.
  auto want = proto::command::maintenance::DecodeCapability(devsim::DefaultCapabilities());
  ASSERT_TRUE(want);
  EXPECT_EQ(caps->MaxUsers, want->MaxUsers);
  auto extended = mgr_->Supports(conn, 51, &proto::command::maintenance::data::VL2DeviceCapabilities::ExtendedAuthSupported);
  ASSERT_TRUE(extended) << extended.error().Text();
  EXPECT_EQ(*extended, want->ExtendedAuthSupported()) << "through the manager's cache";

  util::conv::Bytes key(32);
  // Gives 32 different bytes, 0xA0 to 0xBF, so a shifted or shortened key would not compare equal.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  ASSERT_TRUE(h.SetHashKey(conn, 51, key));
  auto got = h.GetHashKey(conn, 51);
  ASSERT_TRUE(got);
  EXPECT_EQ(util::conv::Bytes(got->begin(), got->end()), key);

  ASSERT_TRUE(h.LockDevice(conn, 51));
  EXPECT_TRUE(d->State().Locked());
  ASSERT_TRUE(h.UnlockDevice(conn, 51));
  EXPECT_FALSE(d->State().Locked());
  ASSERT_TRUE(h.ResetConfig(conn, 51, false, true));
  ASSERT_TRUE(h.ResetConfig(conn, 51, true, false));
  ASSERT_TRUE(h.ClearDB(conn, 51));
  ASSERT_TRUE(h.FactoryReset(conn, 51));
  // The two resets with opposite flags count once in each reset counter. One of them clears the
  // database and ClearDB does so again, which makes two; the factory reset adds only to its own
  // counter.
  auto n = d->State().GetCounters();
  EXPECT_EQ(n.configResetsEx, 1u);
  EXPECT_EQ(n.configResets, 1u);
  EXPECT_EQ(n.databaseClears, 2u) << "a config reset with the database clears it too";
  EXPECT_EQ(n.factoryResets, 1u);

  proto::packet::Payload pack(util::conv::Bytes{'L', 'A', 'N', 'G'});
  ASSERT_TRUE(h.UpgradeResource(conn, 51, proto::device::data::ResourceType::LANGUAGE_PACK, 1, pack));
  // The empty image in the middle checks that a gap still counts as one of the three and does not
  // end the set early.
  const std::vector<proto::packet::Payload> images{util::conv::Bytes(10, 1), util::conv::Bytes{},
                                                   util::conv::Bytes(20, 2)};
  ASSERT_TRUE(h.UpgradeMultipleResource(conn, 51, proto::device::data::ResourceType::SLIDE_IMAGES, 0, 3, images));
  auto res = d->State().Resources();
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].code, 0);
  EXPECT_EQ(res[0].param1, 4u);
  EXPECT_EQ(res[0].param2, 1u);
  EXPECT_EQ(res[0].data, (util::conv::Bytes{'L', 'A', 'N', 'G'}));
  EXPECT_EQ(res[1].code, 3);
  EXPECT_EQ(res[1].param2, 3u);
  // The images hold 10, 0 and 20 bytes, 30 in all, so the 54 bytes received include 24 that travel
  // in addition to the image data.
  EXPECT_EQ(res[1].data.size(), 54u);

  // A device error comes back as the exchange's error text.
  d->SetFault(devsim::cmd::kGetTime, devsim::Fault{.code = devsim::kCodeNotSupported});
  auto t = h.GetTime(conn, 51);
  ASSERT_FALSE(t);
  // The command puts its own words before the exchange's error. In the multi-device reboot the
  // message starts directly with "Packet error: ".
  EXPECT_TRUE(t.error().Text().starts_with("Cannot get time: Packet error: ")) << t.error().Text();
}

}  // namespace
}  // namespace relvane
