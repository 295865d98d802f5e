#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "proto/command/exchange/exchange.h"
#include "proto/command/maintenance/handler.h"
#include "proto/device/manager.h"
#include "proto/device/status_wait.h"
#include "proto/settings/settings.h"
#include "tests/support/gateway.h"
#include "tests/support/log_capture.h"
#include "util/log/log.h"
#include "util/thread/call.h"

namespace relvane::proto::device {
namespace {

using namespace std::chrono_literals;
using data::Status;
using data::Type;

// Outgoing connections that never reach a device: each call is counted and
// answered with what the test chose.
class FakeConnectHandler : public ConnectHandler {
 public:
  void Start(const connect::Target& target, connect::OnLinkedDone done) override {
    auto r = Dial(target.Address, target.TLS);
    if (!r) return done(util::err::Fail(r.error()));
    done(connect::Linked{*r, nullptr});
  }

  void Answer(std::optional<packet::SystemInfo> info) {
    std::lock_guard lock(mu_);
    answer_ = info;
  }
  int Attempts() {
    std::lock_guard lock(mu_);
    return static_cast<int>(addrs_.size());
  }
  std::vector<std::string> Addrs() {
    std::lock_guard lock(mu_);
    return addrs_;
  }

 private:
  util::err::Result<packet::SystemInfo> Dial(const std::string& addr, bool tls) {
    std::lock_guard lock(mu_);
    addrs_.push_back((tls ? "tls " : "tcp ") + addr);
    if (answer_) return *answer_;
    return util::err::Fail("Cannot connect to the device", util::err::Error("connection refused"));
  }
  std::mutex mu_;
  std::optional<packet::SystemInfo> answer_;
  std::vector<std::string> addrs_;
};

// Capability answers chosen per device; one device can be held back to show
// that it stalls nobody else.
class FakeDeviceHandler : public command::maintenance::DefaultDeviceHandler {
 public:
  FakeDeviceHandler() : DefaultDeviceHandler(command::exchange::GetAsyncCmdHandler()) {}

  util::err::Result<data::VL2DeviceCapabilities> GetCapability(const Conn&, std::uint32_t id) override {
    calls.fetch_add(1);
    if (slowIDs.contains(id)) {
      // Held until released, or until the asking call ends.
      std::unique_lock lock(mu);
      while (!released) {
        if (auto end = util::thread::CurrentCallEnd(); end != util::thread::CallEnd::kNone)
          return util::err::Fail("Cannot get device capability", util::thread::CallEndedError(end, id));
        cv.wait_for(lock, 10ms);
      }
    }
    if (id == failID) return util::err::Fail("Cannot get device capability: boom");
    if (id == refuseID)
      return util::err::Fail("Cannot get device capability",
                             util::err::Error("Packet error: VL_ERR_NOT_SUPPORTED", util::err::Code::kDeviceError));
    data::VL2DeviceCapabilities caps{};
    caps.FeatureFlag = id == voipID ? 0x80 : 0x40;
    return caps;
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }

  std::atomic<int> calls{0};
  std::set<std::uint32_t> slowIDs;
  std::uint32_t failID = 0, voipID = 0, refuseID = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

// Real loopback links registered in a table of the test's own, with no
// device behind them.
class Links {
 public:
  explicit Links(ConnectionHandler& table) : table_(table), acceptor_(socket::io::GetIoContext()) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
  }
  ~Links() {
    for (auto& c : conns_) table_.Delete(c);
  }
  Conn Bind(std::uint32_t id, Type type = Type::ARVEN_A) {
    asio::ip::tcp::socket client(socket::io::GetIoContext());
    client.connect(acceptor_.local_endpoint());
    asio::ip::tcp::socket server = acceptor_.accept();
    clients_.push_back(std::move(client));
    auto conn = socket::connection::Conn::NewTCP(std::move(server));
    EXPECT_TRUE(table_.AddNotSecured(conn));
    EXPECT_TRUE(table_.SetDeviceInfo(conn, packet::SystemInfo{id, type}));
    conns_.push_back(conn);
    return conn;
  }

 private:
  ConnectionHandler& table_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> clients_;
  std::vector<Conn> conns_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::GetServerConfig().ReconnectInterval = 30000;
    mgr = std::make_unique<DefaultDeviceManager>(table, connect, handler);
  }
  void TearDown() override { mgr->Stop(); }

  // The next change a subscriber sees, or none within the wait.
  static std::optional<StatusChange> Next(const StatusChan& ch, std::chrono::milliseconds wait = 2000ms) {
    StatusChangePtr c;
    if (ch->PopFor(wait, c) != StatusQueue::Wait::kValue) return std::nullopt;
    return *c;
  }

  socket::connection::DefaultConnectionHandler table;
  FakeConnectHandler connect;
  FakeDeviceHandler handler;
  std::unique_ptr<DefaultDeviceManager> mgr;
};

TEST_F(ManagerTest, AcceptFilterDecidesByIdOrExactAddressText) {
  EXPECT_FALSE(mgr->IsAllowed(1, "127.0.0.1")) << "the initial filter refuses everything";

  struct Case {
    AcceptFilter filter;
    std::uint32_t id;
    const char* addr;
    bool want;
  } cases[] = {
      {{.AllowAll = true}, 9, "10.0.0.1", true},
      {{.SubnetMasks = {"255.0.0.0", "127.0.0.0/8"}}, 9, "127.0.0.1", false},
      {{.DeviceIDs = {5, 9}}, 9, "10.0.0.1", true},
      {{.DeviceIDs = {5}}, 9, "10.0.0.1", false},
      {{.IPAddrs = {"10.0.0.1"}}, 77, "10.0.0.1", true},
      {{.IPAddrs = {"10.0.0.01"}}, 77, "10.0.0.1", false},
      {{.IPAddrs = {"10.0.0.1"}}, 77, "10.0.0.10", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(mgr->SetAcceptFilter(c.filter));
    EXPECT_EQ(mgr->IsAllowed(c.id, c.addr), c.want) << c.id << " " << c.addr;
    EXPECT_EQ(mgr->GetAcceptFilter(), c.filter);
  }
}

TEST_F(ManagerTest, PendingListKeepsLatestAttemptAndAdmissionClearsIt) {
  mgr->AddPending(7, Type::ARVEN_B, "127.0.0.1");
  auto first = mgr->GetPendingList();
  ASSERT_EQ(first.size(), 1u);
  std::this_thread::sleep_for(2ms);
  mgr->AddPending(7, Type::ARVEN_B, "127.0.0.2");
  mgr->AddPending(8, Type::TOLVI, "127.0.0.3");
  auto list = mgr->GetPendingList();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& p : list) {
    if (p.DeviceID != 7) continue;
    EXPECT_EQ(p.IPAddr, "127.0.0.2");
    EXPECT_EQ(p.Type, Type::ARVEN_B);
    EXPECT_GT(p.LastTryTime, first[0].LastTryTime);
  }

  ASSERT_TRUE(mgr->AddDevice({.DeviceID = 7, .ConnectionMode = kDeviceToServer, .Status = Status::TCP_CONNECTED}));
  list = mgr->GetPendingList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].DeviceID, 8u);
  mgr->DeleteAllPending();
  EXPECT_TRUE(mgr->GetPendingList().empty());
}

TEST_F(ManagerTest, PendingListIsBoundedAndEvictsTheOldestAttempt) {
  // Refused peers announce whatever ids they like.
  for (std::uint32_t id = 1; id <= kMaxPendingDevices; ++id) mgr->AddPending(id, Type::ARVEN_A, "10.0.0.1");
  mgr->AddPending(1, Type::ARVEN_A, "10.0.0.2");  // tried again: now the latest attempt
  for (std::uint32_t id = 100001; id <= 100003; ++id) mgr->AddPending(id, Type::TOLVI, "10.0.0.3");

  auto list = mgr->GetPendingList();
  ASSERT_EQ(list.size(), kMaxPendingDevices);
  std::set<std::uint32_t> ids;
  for (const auto& p : list) ids.insert(p.DeviceID);
  for (std::uint32_t gone : {2u, 3u, 4u}) EXPECT_FALSE(ids.contains(gone)) << gone << " was the oldest attempt";
  for (std::uint32_t kept : {1u, 5u, 100001u, 100003u}) EXPECT_TRUE(ids.contains(kept)) << kept;

  // Deleting and admitting keep the order of the rest.
  mgr->DeletePending({5, 6});
  ASSERT_TRUE(mgr->AddDevice({.DeviceID = 7, .ConnectionMode = kDeviceToServer, .Status = Status::TCP_CONNECTED}));
  for (std::uint32_t id = 200001; id <= 200004; ++id) mgr->AddPending(id, Type::TOLVI, "10.0.0.4");
  ids.clear();
  for (const auto& p : mgr->GetPendingList()) ids.insert(p.DeviceID);
  EXPECT_EQ(ids.size(), kMaxPendingDevices);
  EXPECT_FALSE(ids.contains(8)) << "three freed places, then the oldest went";
  EXPECT_TRUE(ids.contains(9));
  EXPECT_TRUE(ids.contains(1));
}

TEST_F(ManagerTest, SlavesTravelOverTheirParentsLink) {
  Links links(table);
  auto parent = links.Bind(7, Type::DRAVIN_R8);
  ASSERT_TRUE(mgr->AddSlave({{.DeviceID = 7, .RS485SlaveIDs = {100, 101}, .WiegandSlaveIDs = {200}},
                             {.DeviceID = 8, .RS485SlaveIDs = {300}}}));

  EXPECT_EQ(mgr->GetParentID(200), 7u);
  EXPECT_EQ(mgr->GetParentID(300), 8u);
  EXPECT_EQ(mgr->GetParentID(999), std::nullopt);

  auto viaParent = mgr->GetConn(101);
  ASSERT_TRUE(viaParent);
  EXPECT_EQ(*viaParent, parent);
  EXPECT_FALSE(mgr->GetConn(300)) << "the parent of 300 has no link";
  auto info = mgr->GetInfo(*viaParent);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Info.ID, 7u) << "a slave's link is its parent's, with the parent's identity";
  EXPECT_TRUE(mgr->IsR8(parent, 7));
  EXPECT_FALSE(mgr->IsR8(*viaParent, 101)) << "a slave is not of its parent's type";

  auto [conns, missing] = mgr->GetConns({5, 7, 5, 200});
  EXPECT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns.at(200), parent);
  EXPECT_EQ(missing, (std::vector<std::uint32_t>{5})) << "an id named twice is one device";

  auto got = mgr->GetSlave({8, 9, 8});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].DeviceID, 8u);
  ASSERT_TRUE(mgr->AddSlave({{.DeviceID = 8, .WiegandSlaveIDs = {301}}}));
  EXPECT_EQ(mgr->GetParentID(300), std::nullopt) << "a parent's entry is replaced whole";
  mgr->DeleteSlave({8});
  EXPECT_EQ(mgr->GetAllSlave().size(), 1u);
  mgr->DeleteAllSlave();
  EXPECT_TRUE(mgr->GetAllSlave().empty());
}

// The RS-485 and Wiegand services each replace their own list of a parent's
// entry; the other list stays, and a parent gets an entry only for a list
// that is not empty.
TEST_F(ManagerTest, ReplacingOneSlaveListKeepsTheOther) {
  using V = std::vector<std::uint32_t>;
  ReplaceSlaves(*mgr, 7, SlaveKind::RS485, {});
  EXPECT_TRUE(mgr->GetAllSlave().empty()) << "an empty list creates no entry";

  ReplaceSlaves(*mgr, 7, SlaveKind::Wiegand, {200, 201});
  ReplaceSlaves(*mgr, 7, SlaveKind::RS485, {100});
  auto got = mgr->GetSlave({7});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (SlaveInfo{.DeviceID = 7, .RS485SlaveIDs = V{100}, .WiegandSlaveIDs = V{200, 201}}));

  ReplaceSlaves(*mgr, 7, SlaveKind::Wiegand, {});
  got = mgr->GetSlave({7});
  ASSERT_EQ(got.size(), 1u) << "an existing entry stays, with the list emptied";
  EXPECT_EQ(got[0], (SlaveInfo{.DeviceID = 7, .RS485SlaveIDs = V{100}, .WiegandSlaveIDs = V{}}));

  // An update that stores nothing leaves the entry as it was.
  mgr->UpdateSlave(7, [](const SlaveInfo*) { return std::optional<SlaveInfo>(); });
  EXPECT_EQ(mgr->GetSlave({7}).size(), 1u);
}

// A slave has one parent, whichever way the registry is written: a second
// parent is refused while the first holds the slave (listed, or claimed by
// a change on its way to the device), and may take it once the first lets
// go. A list read back from a device leaves another parent's slave where it
// is, with a warning.
TEST_F(ManagerTest, ASlaveHasOneParent) {
  using V = std::vector<std::uint32_t>;
  auto text = [](const auto& st) { return st ? std::string("OK") : st.error().Text(); };

  // Within one list of entries, and beside the registry.
  EXPECT_EQ(text(mgr->AddSlave({{.DeviceID = 1, .WiegandSlaveIDs = {50}}, {.DeviceID = 2, .RS485SlaveIDs = {50}}})),
            "Slave device 50 is given under device 1 and device 2");
  EXPECT_TRUE(mgr->GetAllSlave().empty()) << "nothing stored";
  ASSERT_TRUE(mgr->AddSlave({{.DeviceID = 1, .RS485SlaveIDs = {50}, .WiegandSlaveIDs = {50, 51}}}))
      << "one parent may name a slave in both its lists";
  EXPECT_EQ(text(mgr->AddSlave({{.DeviceID = 2, .WiegandSlaveIDs = {60, 51}}})), "Slave device 51 is held by device 1");
  EXPECT_EQ(mgr->GetSlave({2}).size(), 0u);
  EXPECT_EQ(text(mgr->ClaimSlaves(2, {60, 50})), "Slave device 50 is held by device 1");
  EXPECT_TRUE(mgr->ClaimSlaves(1, {50, 52})) << "a parent's own slaves are no obstacle";

  // A claim holds off every other way in until it ends.
  {
    auto claim = mgr->ClaimSlaves(3, {70});
    ASSERT_TRUE(claim);
    EXPECT_EQ(text(mgr->ClaimSlaves(4, {70})), "Slave device 70 is held by device 3");
    EXPECT_EQ(text(mgr->AddSlave({{.DeviceID = 4, .RS485SlaveIDs = {70}}})), "Slave device 70 is held by device 3");
    EXPECT_EQ(text(mgr->ReplaceAllSlave({{.DeviceID = 4, .RS485SlaveIDs = {70}}})),
              "Slave device 70 is held by device 3");
    EXPECT_EQ(mgr->GetSlave({1}).size(), 1u) << "a refused replace changes nothing";
    ReplaceSlaves(*mgr, 3, SlaveKind::Wiegand, {70});
  }
  EXPECT_EQ(mgr->GetParentID(70), 3u);

  // A move: the first parent lets go, the second takes the slave.
  ReplaceSlaves(*mgr, 1, SlaveKind::Wiegand, {});
  EXPECT_EQ(mgr->GetParentID(51), std::nullopt);
  EXPECT_EQ(mgr->GetParentID(50), 1u) << "still in the RS-485 list";
  ASSERT_TRUE(mgr->ClaimSlaves(2, {51}));
  ReplaceSlaves(*mgr, 2, SlaveKind::Wiegand, {51});
  EXPECT_EQ(mgr->GetParentID(51), 2u);

  // A list the parent reports: the slaves another parent holds stay there.
  test::LogCapture logs;
  ReplaceSlaves(*mgr, 2, SlaveKind::RS485, {50, 53, 70});
  EXPECT_EQ(mgr->GetSlave({2}).at(0), (SlaveInfo{.DeviceID = 2, .RS485SlaveIDs = V{53}, .WiegandSlaveIDs = V{51}}));
  EXPECT_EQ(mgr->GetParentID(50), 1u);
  EXPECT_EQ(mgr->GetParentID(70), 3u);
  EXPECT_TRUE(logs.Contains("Slave devices that another parent holds stay with it: 50 (device 1), 70 (device 3)"))
      << logs.Text();

  // The whole registry replaced: no slave is ever listed under two parents.
  ASSERT_TRUE(mgr->ReplaceAllSlave({{.DeviceID = 9, .RS485SlaveIDs = {50, 51, 70}}}));
  EXPECT_EQ(mgr->GetParentID(51), 9u);
  EXPECT_EQ(mgr->GetAllSlave().size(), 1u);
  EXPECT_EQ(text(mgr->ReplaceAllSlave({{.DeviceID = 9, .RS485SlaveIDs = {5}}, {.DeviceID = 8, .WiegandSlaveIDs = {5}}})),
            "Slave device 5 is given under device 9 and device 8");
}

// Two writers that take crossed slaves for two parents never wait for each
// other: each claim is granted or refused at once, so neither can hold the
// other up, and a slave is never claimed by both at one time.
TEST_F(ManagerTest, CrossedSlaveClaimsNeverWait) {
  std::atomic<int> both{0};
  std::atomic<bool> inA{false}, inB{false};
  auto writer = [&](std::uint32_t parent, std::vector<std::uint32_t> ids, std::atomic<bool>& mine,
                    std::atomic<bool>& other) {
    for (int i = 0; i < 2000; ++i) {
      auto claim = mgr->ClaimSlaves(parent, ids);
      if (!claim) continue;
      mine = true;
      if (other) ++both;
      mine = false;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  auto a = std::async(std::launch::async, writer, 1u, std::vector<std::uint32_t>{80, 81}, std::ref(inA), std::ref(inB));
  auto b = std::async(std::launch::async, writer, 2u, std::vector<std::uint32_t>{81, 80}, std::ref(inB), std::ref(inA));
  ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(both.load(), 0) << "two parents held the same slaves at once";
  EXPECT_TRUE(mgr->ClaimSlaves(3, {80, 81})) << "every claim ended";
}

// Two services updating one parent at the same time: each update reads and
// replaces the entry under one lock, so neither list is lost.
TEST_F(ManagerTest, ConcurrentSlaveUpdatesOfOneParentLoseNothing) {
  constexpr std::uint32_t kRounds = 2000;
  auto run = [&](SlaveKind kind, std::uint32_t base) {
    for (std::uint32_t i = 1; i <= kRounds; ++i) ReplaceSlaves(*mgr, 9, kind, {base + i});
  };
  std::thread a(run, SlaveKind::RS485, 10000);
  std::thread b(run, SlaveKind::Wiegand, 20000);
  a.join();
  b.join();
  auto got = mgr->GetSlave({9});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].RS485SlaveIDs, std::vector<std::uint32_t>{10000 + kRounds});
  EXPECT_EQ(got[0].WiegandSlaveIDs, std::vector<std::uint32_t>{20000 + kRounds});
}

// The registry replaced whole while parents are looked up and replaced at
// the same time: every look-up sees one whole registry or the other, and two
// replaces end as exactly one of them, never their union.
TEST_F(ManagerTest, ReplacingTheWholeRegistryIsOneStep) {
  std::vector<SlaveInfo> big;
  for (std::uint32_t p = 1000; p < 21000; ++p) big.push_back({.DeviceID = p, .RS485SlaveIDs = {p + 100000}});
  const std::vector<SlaveInfo> small{{.DeviceID = 7, .WiegandSlaveIDs = {70}}};
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(mgr->ReplaceAllSlave(big));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
      while (!stop) {
        // One registry or the other, whole: never an empty or partial one.
        const auto n = mgr->GetAllSlave().size();
        if (n != big.size() && n != small.size()) ++torn;
      }
    });
    std::thread a([&] { EXPECT_TRUE(mgr->ReplaceAllSlave(big)); });
    std::thread b([&] { EXPECT_TRUE(mgr->ReplaceAllSlave(small)); });
    a.join();
    b.join();
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    const auto size = mgr->GetAllSlave().size();
    EXPECT_TRUE(size == big.size() || size == 1u) << size;
  }
}

// A link admitted while a mass disconnection closes it is not entered: the
// table never lists a device without a link.
TEST_F(ManagerTest, AdmissionEntersADeviceOnlyWhileItsLinkIsOpen) {
  Links links(table);
  auto live = links.Bind(31);
  auto gone = links.Bind(32);
  table.Delete(gone);
  const DeviceInfo in{.DeviceID = 31, .ConnectionMode = kDeviceToServer, .Status = Status::TCP_CONNECTED};
  ASSERT_TRUE(mgr->AddLinkedDevice(in, live));
  EXPECT_TRUE(mgr->GetDevice(31));
  auto late = in;
  late.DeviceID = 32;
  ASSERT_TRUE(mgr->AddLinkedDevice(late, gone));
  EXPECT_FALSE(mgr->GetDevice(32));
  // Another link of the same id does not stand in for the one admitted.
  auto newer = links.Bind(32);
  ASSERT_TRUE(mgr->AddLinkedDevice(late, gone));
  EXPECT_FALSE(mgr->GetDevice(32));
  ASSERT_TRUE(mgr->AddLinkedDevice(late, newer));
  EXPECT_TRUE(mgr->GetDevice(32));
}

TEST_F(ManagerTest, StatusChangesArePublishedOnceAndInOrder) {
  auto sub = mgr->Subscribe(16);
  ASSERT_TRUE(sub);
  auto ch = *sub;

  DeviceInfo dev{.DeviceID = 3, .ConnectionMode = kDeviceToServer, .IPAddr = "127.0.0.1",
                 .Status = Status::TCP_CONNECTED};
  ASSERT_TRUE(mgr->AddDevice(dev));
  ASSERT_TRUE(mgr->AddDevice(dev)) << "same status: nothing new to publish";
  ASSERT_TRUE(mgr->SetDeviceStatus(3, Status::TCP_CONNECTED));
  ASSERT_TRUE(mgr->SetDeviceStatus(3, Status::DISCONNECTED));
  EXPECT_FALSE(mgr->GetDevice(3)) << "a device that connected in is forgotten when its link ends";

  {
    // A connected event that reaches the table before the device is entered
    // is expected and only a debug line; the end of an unknown device's link
    // stays an error.
    test::LogCapture log;
    const auto level = util::log::GetConfig().Level;
    util::log::SetLogLevel(5);
    auto missing = mgr->SetDeviceStatus(4, Status::DISCONNECTED);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "Cannot set status to DISCONNECTED");
    EXPECT_FALSE(mgr->SetDeviceStatus(4, Status::TCP_CONNECTED));
    EXPECT_FALSE(mgr->SetDeviceStatus(4, Status::TLS_CONNECTED));
    util::log::SetLogLevel(level);
    std::map<std::string, std::string> tagOf;  // status -> level tag of its line
    std::istringstream lines(log.Text());
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find("Cannot set status to ");
      if (at == std::string::npos) continue;
      auto status = line.substr(at + 21);
      tagOf[status.substr(0, status.find_first_of(" \t"))] = line.substr(0, 6);
    }
    EXPECT_EQ(tagOf, (std::map<std::string, std::string>{
                         {"DISCONNECTED", "[ERRO]"}, {"TCP_CONNECTED", "[DEBU]"}, {"TLS_CONNECTED", "[DEBU]"}}))
        << log.Text();
  }

  mgr->WaitPublished();
  std::vector<std::pair<std::uint32_t, Status>> seen;
  while (auto c = Next(ch, 50ms)) seen.emplace_back(c->DeviceID, c->Status);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, Status>>{
                      {3, Status::TCP_CONNECTED}, {3, Status::DISCONNECTED}, {4, Status::DISCONNECTED}}));
}

TEST_F(ManagerTest, SubscriptionsRefuseNegativeSizesAndDropWhenFull) {
  auto bad = mgr->Subscribe(-1);
  ASSERT_FALSE(bad);
  // A size past the largest queue is refused, not cut to it.
  auto largest = mgr->Subscribe(kMaxStatusQueueSize);
  ASSERT_TRUE(largest);
  EXPECT_EQ((*largest)->Capacity(), static_cast<std::size_t>(kMaxStatusQueueSize));
  mgr->Unsubscribe(*largest);
  for (auto size : {kMaxStatusQueueSize + 1, std::numeric_limits<std::int32_t>::max()}) {
    auto over = mgr->Subscribe(size);
    ASSERT_FALSE(over) << size;
    EXPECT_EQ(over.error().Text(), fmt::format("Queue size {} is over the limit of 65536", size));
  }

  auto zero = *mgr->Subscribe(0);
  auto one = *mgr->Subscribe(1);
  EXPECT_EQ(mgr->SubscriberCount(), 2u);
  for (std::uint32_t id = 1; id <= 3; ++id) {
    mgr->NotifyChange(std::make_shared<const StatusChange>(StatusChange{id, Status::TCP_NOT_ALLOWED, {}}));
  }
  mgr->WaitPublished();
  EXPECT_EQ(zero->Size(), 0u) << "nobody waited on the unbuffered queue";
  ASSERT_EQ(one->Size(), 1u);
  EXPECT_EQ(Next(one)->DeviceID, 1u) << "the full queue kept its first change and dropped the rest";

  mgr->Unsubscribe(one);
  mgr->Unsubscribe(one);
  EXPECT_EQ(mgr->SubscriberCount(), 1u);
  mgr->NotifyChange(std::make_shared<const StatusChange>(StatusChange{9, Status::DISCONNECTED, {}}));
  mgr->WaitPublished();
  EXPECT_EQ(one->Size(), 0u);
}

// What a full status queue missed is told exactly: the first drop at once,
// the rest when the subscription ends, or once the drops have stopped for
// the interval, without another drop to bring it out.
TEST_F(ManagerTest, AStatusSubscriberIsToldEveryChangeItMissed) {
  test::LogCapture log;
  // The changes the lines for subscribers of device `id`'s changes told.
  auto told = [&](std::uint32_t id) {
    std::uint64_t n = 0;
    std::istringstream lines(log.Text());
    const std::string head = fmt::format("Cannot notify change: {{{} ", id);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(head) == std::string::npos) continue;
      const auto tail = line.find(" changes dropped since the last warning)");
      const auto open = tail == std::string::npos ? tail : line.rfind(" (", tail);
      n += open == std::string::npos ? 1 : std::stoull(line.substr(open + 2, tail - open - 2));
    }
    return n;
  };
  auto ended = *mgr->Subscribe(1);
  auto stopped = *mgr->Subscribe(1);
  // Each keeps the first change and misses the next four.
  for (int i = 0; i < 5; ++i)
    mgr->NotifyChange(std::make_shared<const StatusChange>(StatusChange{77, Status::TCP_NOT_ALLOWED, {}}));
  mgr->WaitPublished();
  EXPECT_EQ(told(77), 2u) << "each subscriber's first drop is told at once\n" << log.Text();

  mgr->Unsubscribe(ended);
  EXPECT_EQ(told(77), 2u + 3u) << "the ended subscription's rest is told at its end\n" << log.Text();

  // The other one's rest comes once its interval is over.
  EXPECT_TRUE(test::Eventually([&] { return told(77) == 8u; }, util::log::kDropLogInterval + 5s)) << log.Text();
  mgr->Unsubscribe(stopped);
  EXPECT_EQ(told(77), 8u) << "nothing told twice";
}

// A subscriber that holds up its hand-over holds up neither the table nor
// the callers that publish: the changes wait in the manager's queue and
// reach every subscriber afterwards, in the order the table made them; a
// subscription made meanwhile gets only what is published after it.
TEST_F(ManagerTest, PublishingNeverWaitsForASubscriberAndKeepsTheTableOrder) {
  auto stuck = *mgr->Subscribe(0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> handed{0};
  StatusChangePtr none;
  ASSERT_EQ(TakeOrWait(stuck, none,
                       [&handed, released](StatusChangePtr) {
                         handed.fetch_add(1);
                         released.wait();
                       }),
            StatusTake::kWait);
  auto ch = *mgr->Subscribe(64);

  constexpr std::uint32_t kDevices = 20;
  std::shared_ptr<StatusQueue> late;
  auto publishing = std::async(std::launch::async, [&] {
    for (std::uint32_t id = 1; id <= kDevices; ++id)
      (void)mgr->AddDevice({.DeviceID = id, .ConnectionMode = kDeviceToServer, .Status = Status::TCP_CONNECTED});
    // The publisher is inside the stuck hand-over by now.
    while (handed.load() == 0) std::this_thread::sleep_for(1ms);
    for (std::uint32_t id = 1; id <= kDevices; ++id) (void)mgr->SetDeviceStatus(id, Status::DISCONNECTED);
    late = *mgr->Subscribe(64);
    mgr->NotifyChange(std::make_shared<const StatusChange>(StatusChange{99, Status::TCP_NOT_ALLOWED, {}}));
    return mgr->GetDeviceList().size();
  });
  const bool done = publishing.wait_for(10s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(done) << "publishing waited for a subscriber";
  EXPECT_EQ(publishing.get(), 0u) << "every device was entered and forgotten meanwhile";
  EXPECT_EQ(handed.load(), 1);

  mgr->WaitPublished();
  std::vector<std::pair<std::uint32_t, Status>> want, seen, seenLate;
  for (std::uint32_t id = 1; id <= kDevices; ++id) want.emplace_back(id, Status::TCP_CONNECTED);
  for (std::uint32_t id = 1; id <= kDevices; ++id) want.emplace_back(id, Status::DISCONNECTED);
  want.emplace_back(99, Status::TCP_NOT_ALLOWED);
  while (auto c = Next(ch, 50ms)) seen.emplace_back(c->DeviceID, c->Status);
  EXPECT_EQ(seen, want);
  while (auto c = Next(late, 50ms)) seenLate.emplace_back(c->DeviceID, c->Status);
  EXPECT_EQ(seenLate, (std::vector<std::pair<std::uint32_t, Status>>{{99, Status::TCP_NOT_ALLOWED}}));
}

TEST_F(ManagerTest, DisconnectForgetsDevicesButKeepsAutomaticEntries) {
  Links links(table);
  links.Bind(1);
  links.Bind(2);
  ASSERT_TRUE(mgr->AddDevice({.DeviceID = 1, .ConnectionMode = kDeviceToServer, .Status = Status::TCP_CONNECTED}));
  ASSERT_TRUE(mgr->AddDevice({.DeviceID = 2,
                              .ConnectionMode = kServerToDevice,
                              .Status = Status::TCP_CONNECTED,
                              .AutoReconnect = true}));
  mgr->Disconnect({1, 2, 42});
  EXPECT_FALSE(mgr->GetDevice(1));
  auto kept = mgr->GetDevice(2);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->IsAsyncConnection());
  EXPECT_FALSE(table.GetConn(1));
  EXPECT_FALSE(table.GetConn(2));

  links.Bind(3);
  ASSERT_TRUE(mgr->AddDevice({.DeviceID = 3, .ConnectionMode = kDeviceToServer, .Status = Status::TLS_CONNECTED}));
  mgr->DisconnectAll();
  EXPECT_FALSE(mgr->GetDevice(3));
  EXPECT_TRUE(mgr->GetDevice(2));
  EXPECT_EQ(table.GetNumOfConn(), 0u);
}

TEST_F(ManagerTest, ConnectionEventsBecomeStatusesAndAnOlderLinkCannotWipeANewerOne) {
  mgr->StartConnEventTask();
  auto ch = *mgr->Subscribe(16);
  Links links(table);
  auto older = links.Bind(5);
  ASSERT_TRUE(mgr->AddDevice({.DeviceID = 5, .ConnectionMode = kDeviceToServer, .Status = Status::TCP_CONNECTED}));
  EXPECT_EQ(Next(ch)->Status, Status::TCP_CONNECTED);

  // A second link of the same id is up when the older one's end is reported.
  links.Bind(5);
  table.Delete(older);
  // A marker behind it: events are applied in order.
  table.NotifyConnectionEvent({6, socket::connection::ConnectionEventType::TLS_CONNECTED});
  table.NotifyConnectionEvent({6, socket::connection::ConnectionEventType::DISCONNECTED});
  auto c = Next(ch);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DeviceID, 6u) << "no DISCONNECTED for 5 while another link of 5 is up";
  EXPECT_EQ(c->Status, Status::DISCONNECTED) << "an end without entry is still published";
  ASSERT_TRUE(mgr->GetDevice(5));

  table.DeleteByID(5);
  c = Next(ch);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DeviceID, 5u);
  EXPECT_EQ(c->Status, Status::DISCONNECTED);
  EXPECT_FALSE(mgr->GetDevice(5));
}

TEST_F(ManagerTest, DisconnectAllReachesEveryEntryEvenPastAFullEventQueue) {
  // More links end at once than the connection-event queue holds.
  const std::uint32_t n = kConnEventQueueSize + 1000;
  std::vector<Conn> conns;
  for (std::uint32_t id = 1; id <= n; ++id) {
    auto c = socket::connection::Conn::NewTCP(asio::ip::tcp::socket(socket::io::GetIoContext()));
    ASSERT_TRUE(table.Add(c));
    ASSERT_TRUE(table.SetDeviceInfo(c, packet::SystemInfo{id, Type::ARVEN_A}));
    ASSERT_TRUE(mgr->AddDevice({.DeviceID = id,
                                .ConnectionMode = kServerToDevice,
                                .Status = id % 2 ? Status::TCP_CONNECTED : Status::TLS_CONNECTED,
                                .AutoReconnect = true}));
    conns.push_back(c);
  }
  // One device that connected in.
  auto in = socket::connection::Conn::NewTCP(asio::ip::tcp::socket(socket::io::GetIoContext()));
  ASSERT_TRUE(table.Add(in));
  ASSERT_TRUE(table.SetDeviceInfo(in, packet::SystemInfo{n + 1, Type::ARVEN_A}));
  ASSERT_TRUE(mgr->AddDevice({.DeviceID = n + 1, .ConnectionMode = kDeviceToServer, .Status = Status::TCP_CONNECTED}));
  mgr->StartConnEventTask();

  mgr->DisconnectAll();
  EXPECT_EQ(table.GetNumOfConn(), 0u);
  EXPECT_FALSE(mgr->GetDevice(n + 1));
  auto stillConnected = [&] {
    std::size_t k = 0;
    for (const auto& d : mgr->GetDeviceList()) k += d.IsConnected() ? 1 : 0;
    return k;
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (stillConnected() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stillConnected(), 0u) << "every automatic entry learns that its link has gone";
  EXPECT_EQ(mgr->GetDeviceList().size(), n) << "automatic entries stay, to be dialled again";
}

TEST_F(ManagerTest, AutomaticEntryIsDialledAtOnceAndCannotConnectIsPublishedOnce) {
  settings::GetServerConfig().ReconnectInterval = 0;  // the floor applies
  auto ch = *mgr->Subscribe(16);
  mgr->StartReconnect();
  ASSERT_TRUE(mgr->AddAsyncConnection({{.DeviceID = 11, .IPAddr = "127.0.0.1", .Port = 1, .UseSSL = false},
                                       {.DeviceID = 12, .IPAddr = "127.0.0.1", .Port = 2, .UseSSL = true}}));
  auto list = mgr->GetDeviceList();
  ASSERT_EQ(list.size(), 2u);

  // At least two passes, one per interval floor.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (connect.Attempts() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(connect.Attempts(), 4);
  auto addrs = connect.Addrs();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "tcp 127.0.0.1:1"), addrs.end());
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "tls 127.0.0.1:2"), addrs.end());

  mgr->WaitPublished();
  std::map<std::uint32_t, std::vector<Status>> seen;
  while (auto c = Next(ch, 50ms)) seen[c->DeviceID].push_back(c->Status);
  EXPECT_EQ(seen[11], (std::vector<Status>{Status::TCP_CANNOT_CONNECT}));
  EXPECT_EQ(seen[12], (std::vector<Status>{Status::TLS_CANNOT_CONNECT}));
  EXPECT_EQ(mgr->GetDevice(11)->Status, Status::TCP_CANNOT_CONNECT);

  ASSERT_TRUE(mgr->DeleteAsyncConnection({11, 12, 99}));
  EXPECT_TRUE(mgr->GetDeviceList().empty());
}

TEST_F(ManagerTest, ReconnectTargetAnnouncingAnotherIdFailsTheAttempt) {
  connect.Answer(packet::SystemInfo{77, Type::ARVEN_A});
  auto ch = *mgr->Subscribe(16);
  mgr->StartReconnect();
  ASSERT_TRUE(mgr->AddAsyncConnection({{.DeviceID = 11, .IPAddr = "127.0.0.1", .Port = 1}}));
  auto c = Next(ch);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DeviceID, 11u);
  EXPECT_EQ(c->Status, Status::TCP_CANNOT_CONNECT);
}

// What is learnt of a device belongs to its link: its record is read once
// per link, of that link, a slow device stalls nobody else, a question that
// fails is no answer ("not supported" is never made up), an answer without a
// record is the plain forms for the call and is not kept, and a caller that
// waits for another's question ends with its own call, never with the
// other's.
TEST_F(ManagerTest, CapabilitiesArePerLinkAndAFailedQuestionIsNoAnswer) {
  using Caps = data::VL2DeviceCapabilities;
  Links links(table);
  auto one = links.Bind(1);
  auto two = links.Bind(2);
  auto three = links.Bind(3);
  auto four = links.Bind(4);
  handler.slowIDs = {1, 4};
  handler.voipID = 2;
  handler.failID = 3;
  auto asked = [&](int n) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (handler.calls.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return handler.calls.load() >= n;
  };
  const auto noDeadline = util::thread::CallClock::time_point::max();

  auto slow = std::async(std::launch::async, [&] { return mgr->Supports(one, 1, &Caps::FaceExSupported); });
  ASSERT_TRUE(asked(1));
  // A second caller shares the question to device 1; its own call is
  // cancelled while it waits: it stops at once, the question goes on.
  std::atomic<bool> gone{false};
  auto waiter = std::async(std::launch::async, [&] {
    util::thread::CallScope call(noDeadline, [&] { return gone.load(); });
    return mgr->GetCapability(one, 1);
  });
  // Device 2 answers while device 1 is still being asked.
  auto voip = mgr->Supports(two, 2, &Caps::VoipExSupported);
  ASSERT_TRUE(voip) << voip.error().Text();
  EXPECT_TRUE(*voip);
  gone.store(true);
  auto ended = waiter.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().GetCode(), util::err::Code::kCancelled) << ended.error().Text();
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the question goes on for its asker";

  // The asker's call ends: a caller that waited with it asks again itself.
  std::atomic<bool> askerGone{false};
  auto asker = std::async(std::launch::async, [&] {
    util::thread::CallScope call(noDeadline, [&] { return askerGone.load(); });
    return mgr->GetCapability(four, 4);
  });
  ASSERT_TRUE(asked(3));
  auto patient = std::async(std::launch::async, [&] { return mgr->Supports(four, 4, &Caps::FaceExSupported); });
  std::this_thread::sleep_for(50ms);
  askerGone.store(true);
  EXPECT_FALSE(asker.get());
  ASSERT_TRUE(asked(4)) << "the one left waiting asks again";

  handler.Release();
  auto faceEx = slow.get();
  ASSERT_TRUE(faceEx) << faceEx.error().Text();
  EXPECT_TRUE(*faceEx);
  auto four2 = patient.get();
  ASSERT_TRUE(four2) << four2.error().Text();
  EXPECT_TRUE(*four2);

  // A question that fails is an error, not "no", and is asked again.
  auto failed = mgr->Supports(three, 3, &Caps::VoipExSupported);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "Cannot get device capability: boom");
  const int failedOnce = handler.calls.load();
  EXPECT_FALSE(mgr->Supports(three, 3, &Caps::VoipExSupported));
  EXPECT_EQ(handler.calls.load(), failedOnce + 1) << "no answer is not kept";

  // The device's own error answer is an answer without a record: the
  // plain forms for the call that asked, "Not found" logged, nothing kept,
  // so every call asks again.
  test::LogCapture logs;
  handler.refuseID = 5;
  auto five = links.Bind(5);
  for (auto feature : {&Caps::FaceExSupported, &Caps::VoipExSupported, &Caps::ExtendedAuthSupported}) {
    auto none = mgr->TestFeature(five, 5, feature);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_EQ(*none, DeviceManager::FeatureAnswer::kNoRecord);
    auto plain = mgr->Supports(five, 5, feature);
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_FALSE(*plain);
  }
  EXPECT_EQ(handler.calls.load(), failedOnce + 1 + 6) << "an answer without a record is not kept";
  EXPECT_TRUE(logs.Contains("[devID:5] Not found")) << logs.Text();
  auto record = mgr->GetCapability(five, 5);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().GetCode(), util::err::Code::kDeviceError);
  // Once the device answers with its record, the record decides, and is
  // kept for the link.
  handler.refuseID = 0;
  const int refused = handler.calls.load();
  EXPECT_EQ(mgr->TestFeature(five, 5, &Caps::FaceExSupported), DeviceManager::FeatureAnswer::kYes);
  EXPECT_EQ(mgr->TestFeature(five, 5, &Caps::VoipExSupported), DeviceManager::FeatureAnswer::kNo);
  EXPECT_EQ(handler.calls.load(), refused + 1);

  // Kept per link: asked again neither on the link nor for a slave reached
  // through it (a slave has no record of its own).
  const int before = handler.calls.load();
  EXPECT_TRUE(mgr->Supports(one, 1, &Caps::FaceExSupported).value_or(false));
  EXPECT_TRUE(mgr->Supports(two, 2, &Caps::VoipExSupported).value_or(false));
  auto slave = mgr->Supports(two, 99, &Caps::VoipExSupported);
  ASSERT_TRUE(slave);
  EXPECT_FALSE(*slave);
  EXPECT_EQ(handler.calls.load(), before);
  // A new link of the same id is asked again.
  auto twoAgain = links.Bind(2);
  EXPECT_TRUE(mgr->Supports(twoAgain, 2, &Caps::VoipExSupported).value_or(false));
  EXPECT_EQ(handler.calls.load(), before + 1);

}

// Callers that ask at once share one question and its answer, also an
// answer without a record; that answer is then not kept, so the next call
// asks again.
TEST_F(ManagerTest, CallersShareAnAnswerWithoutARecordAndTheNextCallAsksAgain) {
  using Caps = data::VL2DeviceCapabilities;
  Links links(table);
  auto six = links.Bind(6);
  handler.slowIDs = {6};
  handler.refuseID = 6;
  auto first = std::async(std::launch::async, [&] { return mgr->TestFeature(six, 6, &Caps::FaceExSupported); });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (handler.calls.load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(handler.calls.load(), 1);
  auto second = std::async(std::launch::async, [&] { return mgr->Supports(six, 6, &Caps::VoipExSupported); });
  std::this_thread::sleep_for(200ms);  // the second caller waits for the first one's question
  handler.Release();
  auto a = first.get();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, DeviceManager::FeatureAnswer::kNoRecord);
  auto b = second.get();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_FALSE(*b) << "the plain forms";
  EXPECT_EQ(handler.calls.load(), 1) << "one question for both callers";

  handler.refuseID = 0;
  EXPECT_EQ(mgr->TestFeature(six, 6, &Caps::FaceExSupported), DeviceManager::FeatureAnswer::kYes);
  EXPECT_EQ(handler.calls.load(), 2) << "the next call asks again";
}

}  // namespace
}  // namespace relvane::proto::device
