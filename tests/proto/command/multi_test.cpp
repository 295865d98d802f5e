// Fan-out of one command to many devices over real loopback links.

#include "tests/proto/socket/link_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "proto/command/lock/record_lock.h"
#include "proto/command/multi/multi.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/socket/queue/queue.h"
#include "util/thread/call.h"
#include "util/thread/call_watch.h"
#include "util/thread/start.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::command::multi::ConnMap;
using proto::command::multi::DefaultMultiCommandHandler;
using proto::command::multi::PendingCommand;
using proto::packet::Payload;
namespace cmd = proto::packet::cmd;
namespace multi = proto::command::multi;
namespace exchange = proto::command::exchange;
using Clock = std::chrono::steady_clock;

std::string Seconds(Clock::duration d) { return fmt::format("{:.3f} s", std::chrono::duration<double>(d).count()); }

// A one-request command: the converter queues the device's request.
auto Echo(std::shared_ptr<const Bytes> payload, std::int64_t timeout) {
  return multi::Exchange(
      proto::command::exchange::GetAsyncCmdHandler(), timeout,
      [payload](std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_SET_CONFIG, 0, 0, Payload(payload)); },
      [](util::err::Result<SimplePacket> r) -> util::err::Status {
        if (!r) return util::err::Fail(util::err::Wrap("Cannot echo", r.error()));
        return util::err::Ok();
      });
}

TEST(FanOut, EmptyTableStartsNothing) {
  bool started = false;
  auto errs = multi::FanOut(ConnMap{}, [&](const ConnPtr&, std::uint32_t) {
    started = true;
    return PendingCommand::Ready(util::err::Ok());
  });
  EXPECT_TRUE(errs.empty());
  EXPECT_FALSE(started);
}

// A command of several steps runs as a task on a lane of its call.
TEST(FanOut, SequencesRunEveryDevice) {
  ConnMap conns;
  for (std::uint32_t id = 1; id <= 300; ++id) conns[id] = nullptr;
  const std::uint32_t every = 3;
  DefaultMultiCommandHandler h(multi::Sequence([every](const ConnPtr&, std::uint32_t id) -> util::err::Status {
    if (id % every == 0) return util::err::Fail(util::err::Errorf("odd {}", id));
    return util::err::Ok();
  }));
  auto errs = h.Handle(conns);
  EXPECT_EQ(errs.size(), 100u);
  for (const auto& e : errs) EXPECT_EQ(e.Error.Text(), fmt::format("odd {}", e.DeviceID));
}

// One request for all devices: each device receives it under its own id,
// and every copy shares the one payload.
TEST(FanOut, SharedRequestCarriesEachDevicesID) {
  std::vector<Link> links;
  ConnMap conns;
  std::mutex mu;
  std::map<std::uint32_t, Bytes> received;
  for (std::uint32_t id : {51001u, 51002u, 51003u}) {
    links.push_back(PlainLink(id, 1024));
    conns[id] = links.back().conn;
    links.back().peer->Serve([&](Peer& p, const SimplePacket& req) {
      std::lock_guard lk(mu);
      auto data = req.Data();
      received[req.Header.DeviceID] = Bytes(data.begin(), data.end());
      return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, 0), true)};
    });
  }
  const auto request = SimplePacket::New(0, 0, cmd::VL2_CMD_SET_CONFIG, 3, 0, Payload(Bytes{1, 2, 3}));
  auto errs = multi::FanOut(conns, multi::SharedExchange(proto::command::exchange::GetAsyncCmdHandler(), 1500, request));
  EXPECT_TRUE(errs.empty());
  ASSERT_EQ(received.size(), 3u);
  for (const auto& [id, data] : received) EXPECT_EQ(data, (Bytes{1, 2, 3})) << id;
  auto& table = proto::socket::connection::GetConnectionHandler();
  for (auto& l : links) {
    table.Delete(l.conn);
    l.peer->Stop();
  }
}

// Hundreds of devices: every device gets its request before any reply is
// awaited (the devices only answer once all of them have their request),
// silent devices time out, failing ones report their error, a removed link
// fails at once, and every other device succeeds.
TEST(FanOut, HundredsOfDevicesWithSilentAndFailingOnes) {
  constexpr std::uint32_t kDevices = 300;
  constexpr std::uint32_t kBase = 40000;
  std::mutex mu;
  std::condition_variable cv;
  std::uint32_t received = 0;
  std::vector<Link> links;
  ConnMap conns;
  for (std::uint32_t i = 0; i < kDevices; ++i) {
    std::uint32_t id = kBase + i;
    links.push_back(PlainLink(id, 1024));
    conns[id] = links.back().conn;
    links.back().peer->Serve([&, i](Peer& p, const SimplePacket& req) {
      EXPECT_EQ(req.Header.PayloadSize, 1500u);
      std::unique_lock lock(mu);
      ++received;
      cv.notify_all();
      bool all = cv.wait_for(lock, 20s, [&] { return received >= kDevices - 1; });
      lock.unlock();
      if (!all || i % 10 == 3) return std::vector<Bytes>{};                       // silent
      if (i % 10 == 5) return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, 0x100), true)};  // failing
      return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, 0), true)};
    });
  }
  // One link is gone before the call: it fails at once and never receives.
  auto& table = proto::socket::connection::GetConnectionHandler();
  table.Delete(links[7].conn);

  // The devices answer only once all of them have their request, so the
  // time-out spans the whole fan-out's sending: generous, for a loaded
  // machine under the sanitizers (the silent devices cost it once).
  auto payload = std::make_shared<const Bytes>(1500, 0x5A);
  auto errs = multi::FanOut(conns, Echo(payload, 5000));

  std::map<std::uint32_t, std::string> byID;
  for (const auto& e : errs) byID[e.DeviceID] = e.Error.Text();
  std::size_t silent = 0, failing = 0;
  for (std::uint32_t i = 0; i < kDevices; ++i) {
    std::uint32_t id = kBase + i;
    if (i == 7) {
      EXPECT_EQ(byID[id],
                "Cannot echo: Cannot send the sync packet: Cannot send the async packet: Cannot lock the "
                "non-existing connection");
    } else if (i % 10 == 3) {
      ++silent;
      EXPECT_EQ(byID[id], "Cannot echo: Cannot receive the async packet: Timeout for receiving an async packet");
    } else if (i % 10 == 5) {
      ++failing;
      EXPECT_TRUE(byID[id].starts_with("Cannot echo: Packet error: 256: Async packet error: Packet error: "
                                       "VL_ERR_NOT_SUPPORTED {"))
          << byID[id];
    } else {
      EXPECT_FALSE(byID.contains(id)) << id << ": " << byID[id];
    }
  }
  EXPECT_EQ(errs.size(), 1 + silent + failing);
  EXPECT_EQ(payload->size(), 1500u);
  EXPECT_EQ(proto::socket::queue::Size(), 0u);
  for (auto& l : links) {
    table.Delete(l.conn);
    l.peer->Stop();
  }
}


// A latch the tests' device commands wait on.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until open; false after `limit`.
  bool Pass(std::chrono::milliseconds limit = 30s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Whether another thread gets the lock within `limit` (and gives it back).
bool FreeWithin(std::uint32_t deviceID, proto::command::lock::RecordKind kind, std::chrono::milliseconds limit) {
  auto got = std::make_shared<std::promise<void>>();
  auto f = got->get_future();
  std::thread([got, deviceID, kind] {
    (void)proto::command::lock::GetRecordLocks().Lock(deviceID, kind);
    got->set_value();
  }).detach();
  return f.wait_for(limit) == std::future_status::ready;
}

ConnMap Devices(std::uint32_t first, std::uint32_t count) {
  ConnMap conns;
  for (std::uint32_t id = first; id < first + count; ++id) conns[id] = nullptr;
  return conns;
}

// Each call has lanes of its own: a call whose sequences all hang (silent
// devices) holds up only itself, however many there are; another call's
// sequences run at once.
TEST(Lanes, OneCallsHangingSequencesHoldUpOnlyThatCall) {
  Gate gate;
  std::atomic<int> hanging{0};
  auto stuck = std::async(std::launch::async, [&] {
    return multi::FanOut(Devices(1, 300), multi::Sequence([&](const ConnPtr&, std::uint32_t) -> util::err::Status {
      ++hanging;
      if (!gate.Pass()) return util::err::Fail("never opened");
      return util::err::Ok();
    }));
  });
  ASSERT_TRUE(Eventually([&] { return hanging.load() == static_cast<int>(multi::kLaneWidth); }));
  std::atomic<int> ran{0};
  auto other = std::async(std::launch::async, [&] {
    return multi::FanOut(Devices(1000, 200), multi::Sequence([&](const ConnPtr&, std::uint32_t) -> util::err::Status {
      ++ran;
      return util::err::Ok();
    }));
  });
  EXPECT_EQ(other.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 200);
  // The hanging call never went past its own width.
  EXPECT_EQ(hanging.load(), static_cast<int>(multi::kLaneWidth));
  gate.Open();
  EXPECT_TRUE(stuck.get().empty());
  EXPECT_EQ(hanging.load(), 300);
}

// With no thread to be had, a call's sequences run on its own thread.
TEST(Lanes, WithoutThreadsTheCallRunsItsOwnSequences) {
  multi::SetMaxSequenceThreads(0);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  auto errs = multi::FanOut(Devices(1, 20), multi::Sequence([&](const ConnPtr&, std::uint32_t id) -> util::err::Status {
    if (std::this_thread::get_id() != caller) ++elsewhere;
    if (id == 3) return util::err::Fail("three");
    return util::err::Ok();
  }));
  multi::SetMaxSequenceThreads(multi::kMaxSequenceThreads);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].DeviceID, 3u);
  EXPECT_EQ(elsewhere.load(), 0);
}

// Under LockEach each device's command waits for that device's lock only,
// and gives it back the moment it ends: a device whose record is busy holds
// up no other device of the call, and a device that is done is free for the
// next writer while the call still waits for the busy one.
TEST(LockedFanOut, ABusyRecordHoldsUpOnlyItsDevice) {
  namespace lk = proto::command::lock;
  auto& locks = lk::GetRecordLocks();
  auto busy = *locks.Lock(2, lk::RecordKind::kUser);
  std::mutex mu;
  std::set<std::uint32_t> ended;
  auto call = std::async(std::launch::async, [&] {
    multi::LockEach writes(locks, {lk::RecordKind::kUser});
    return multi::FanOut(Devices(1, 3), multi::Sequence([&](const ConnPtr&, std::uint32_t id) -> util::err::Status {
      std::lock_guard l(mu);
      ended.insert(id);
      return util::err::Ok();
    }));
  });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return ended == std::set<std::uint32_t>{1, 3};
  }));
  // Devices 1 and 3 are free again while the call waits for device 2; a
  // writer of another kind of device 2 never waited at all.
  EXPECT_TRUE(FreeWithin(1, lk::RecordKind::kUser, 5s));
  EXPECT_TRUE(FreeWithin(3, lk::RecordKind::kUser, 5s));
  EXPECT_TRUE(FreeWithin(2, lk::RecordKind::kSystem, 5s));
  EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout);
  busy.Release();
  EXPECT_TRUE(call.get().empty());
  EXPECT_EQ(ended, (std::set<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(locks.Size(), 0u);
}

// Exchanges under LockEach: each device's lock goes back when its reply
// arrives, or when its wait times out, not when the call ends.
TEST(LockedFanOut, ExchangesReleaseEachDeviceOnItsAnswer) {
  namespace lk = proto::command::lock;
  auto& locks = lk::GetRecordLocks();
  Gate slowGate;
  std::vector<Link> links;
  ConnMap conns;
  for (std::uint32_t id : {52001u, 52002u, 52003u}) {
    links.push_back(PlainLink(id, 1024));
    conns[id] = links.back().conn;
    links.back().peer->Serve([&, id](Peer& p, const SimplePacket& req) {
      if (id == 52002u) {
        slowGate.Pass(20s);
        return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, 0), true)};
      }
      if (id == 52003u) return std::vector<Bytes>{};  // silent: times out
      return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, 0), true)};
    });
  }
  auto payload = std::make_shared<const Bytes>(16, 0x11);
  auto call = std::async(std::launch::async, [&] {
    multi::LockEach writes(locks, {lk::RecordKind::kSystem});
    // The silent device gives up long before the slow one answers.
    auto silentEcho = Echo(payload, 1500);
    auto patientEcho = Echo(payload, 15000);
    return multi::FanOut(conns, [&](const ConnPtr& conn, std::uint32_t id) {
      return id == 52003u ? silentEcho(conn, id) : patientEcho(conn, id);
    });
  });
  // The fast device is done and free while the slow one still holds its own;
  // the silent device's lock goes back at its time-out.
  EXPECT_TRUE(FreeWithin(52001, lk::RecordKind::kSystem, 5s));
  EXPECT_TRUE(FreeWithin(52003, lk::RecordKind::kSystem, 10s));
  EXPECT_EQ(call.wait_for(10ms), std::future_status::timeout);
  slowGate.Open();
  auto errs = call.get();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].DeviceID, 52003u);
  EXPECT_EQ(errs[0].Error.Text(), "Cannot echo: Cannot receive the async packet: Timeout for receiving an async packet");
  EXPECT_EQ(locks.Size(), 0u);
  auto& table = proto::socket::connection::GetConnectionHandler();
  for (auto& l : links) {
    table.Delete(l.conn);
    l.peer->Stop();
  }
}


// After a shortage of threads, a call's sequences do not stay on the call's
// own thread: its lanes start on the first threads that come free and run
// side by side.
TEST(Lanes, AfterAThreadShortageSequencesRunSideBySide) {
  multi::SetMaxSequenceThreads(4);
  Gate gate;
  std::atomic<int> hanging{0};
  // Another call takes every thread.
  auto hog = std::async(std::launch::async, [&] {
    return multi::FanOut(Devices(1, 4), multi::Sequence([&](const ConnPtr&, std::uint32_t) -> util::err::Status {
      ++hanging;
      gate.Pass();
      return util::err::Ok();
    }));
  });
  ASSERT_TRUE(Eventually([&] { return hanging.load() == 4; }));
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto call = std::async(std::launch::async, [&] {
    return multi::FanOut(Devices(100, 12), multi::Sequence([&](const ConnPtr&, std::uint32_t) -> util::err::Status {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(150ms);
      --running;
      return util::err::Ok();
    }));
  });
  std::this_thread::sleep_for(300ms);
  gate.Open();
  EXPECT_TRUE(hog.get().empty());
  EXPECT_EQ(call.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(call.get().empty());
  multi::SetMaxSequenceThreads(multi::kMaxSequenceThreads);
  // Before, every sequence queued while no thread was free ran on the
  // caller, one after another, for good.
  EXPECT_GE(most.load(), 3);
}

// A device whose lock stays busy is reported, and nothing is started for
// it, once the call's deadline passes, its caller cancels, or the table's
// own bound passes; the call's other devices are not held up, and the
// waiting device leaves the lock's queue.
TEST(LockedFanOut, ADeviceWhoseLockDoesNotComeInTimeIsReported) {
  namespace lk = proto::command::lock;
  auto& locks = lk::GetRecordLocks();
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // 0: none
    bool cancel;
    util::err::Code code;
    const char* text;
  };
  const Case cases[] = {
      {"bound", 0ms, false, util::err::Code::kUnavailable, "device 2 is busy with another write"},
      {"deadline", 300ms, false, util::err::Code::kDeadlineExceeded, "Deadline exceeded waiting for device 2"},
      {"cancel", 0ms, true, util::err::Code::kCancelled, "Cancelled waiting for device 2"},
  };
  locks.SetMaxWait(600ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto busy = *locks.Lock(2, lk::RecordKind::kUser);
    std::mutex mu;
    std::set<std::uint32_t> ran;
    std::atomic<bool> cancelled{false};
    const auto begun = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] {
      util::thread::CallScope scope(
          c.deadline.count() > 0 ? begun + c.deadline : util::thread::CallClock::time_point::max(),
          [&] { return cancelled.load(); });
      multi::LockEach writes(locks, {lk::RecordKind::kUser});
      return multi::FanOut(Devices(1, 3), multi::Sequence([&](const ConnPtr&, std::uint32_t id) -> util::err::Status {
        std::lock_guard l(mu);
        ran.insert(id);
        return util::err::Ok();
      }));
    });
    if (c.cancel) {
      std::this_thread::sleep_for(200ms);
      cancelled = true;
    }
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - begun;
    auto errs = call.get();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].DeviceID, 2u);
    EXPECT_EQ(errs[0].Error.Text(), c.text);
    EXPECT_EQ(errs[0].Error.GetCode(), c.code);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(ran, (std::set<std::uint32_t>{1, 3}));
    // Its place in the queue is gone: the holder's release frees the lock.
    busy.Release();
    EXPECT_EQ(locks.Size(), 0u);
  }
  locks.SetMaxWait(0ms);
}

// A device whose companions (the slaves its command also changes) change
// while it waits is started only with the locks of its companions as they
// are now.
TEST(LockedFanOut, CompanionsThatChangeWhileWaitingAreLockedToo) {
  namespace lk = proto::command::lock;
  auto& locks = lk::GetRecordLocks();
  std::mutex mu;
  std::vector<std::uint32_t> slaves;
  auto onParent = *locks.Lock(1, lk::RecordKind::kSystem);
  std::atomic<bool> slaveFree{false};
  std::atomic<bool> started{false};
  auto call = std::async(std::launch::async, [&] {
    multi::LockEach writes(locks, {lk::RecordKind::kSystem}, [&](std::uint32_t) {
      std::lock_guard l(mu);
      return slaves;
    });
    return multi::FanOut(Devices(1, 1), multi::Sequence([&](const ConnPtr&, std::uint32_t) -> util::err::Status {
      started = true;
      if (!slaveFree) return util::err::Fail("started while the new slave's lock was held elsewhere");
      return util::err::Ok();
    }));
  });
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard l(mu);
    slaves = {5};
  }
  // Taken without waiting: this thread holds the parent's lock already.
  lk::Held onSlave;
  const lk::Key slaveKey{5, lk::RecordKind::kSystem};
  locks.LockAsync(std::span<const lk::Key>(&slaveKey, 1), [&](lk::Held h) { onSlave = std::move(h); });
  ASSERT_FALSE(onSlave.Empty());
  onParent.Release();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(started.load());
  slaveFree = true;
  onSlave.Release();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(call.get().empty());
  EXPECT_TRUE(started.load());
  EXPECT_EQ(locks.Size(), 0u);
}

// A lane that cannot get a thread of its own loses nothing: while every
// thread of the set is busy and no new one can be started, the lane waits
// whole for the first thread that comes free (or the call runs its
// sequences itself), and every device is done and reported as if threads
// had been plentiful. The threads that come free then run the lanes that
// waited for them, and nothing breaks.
TEST(Lanes, AThreadThatCannotBeStartedLeavesTheWorkWhole) {
  Gate gate;
  std::atomic<int> hanging{0};
  // Calls that keep every thread busy: the idle ones left by earlier calls
  // are taken first, and then some, so none is idle.
  const std::size_t hogs = multi::IdleSequenceThreads() / multi::kLaneWidth + 1;
  const int busy = static_cast<int>(hogs * multi::kLaneWidth);
  std::vector<std::future<multi::DeviceErrors>> hog;
  for (std::size_t h = 0; h < hogs; ++h) {
    hog.push_back(std::async(std::launch::async, [&, h] {
      return multi::FanOut(Devices(static_cast<std::uint32_t>(1000 * (h + 1)), multi::kLaneWidth),
                           multi::Sequence([&](const ConnPtr&, std::uint32_t) -> util::err::Status {
                             ++hanging;
                             gate.Pass();
                             return util::err::Ok();
                           }));
    }));
  }
  ASSERT_TRUE(Eventually([&] { return hanging.load() == busy && multi::IdleSequenceThreads() == 0; }));
  std::atomic<int> refused{0};
  util::thread::SetStartFailure([&] {
    ++refused;
    return true;
  });
  std::mutex mu;
  std::set<std::uint32_t> ran;
  auto call = std::async(std::launch::async, [&] {
    return multi::FanOut(Devices(100, 5), multi::Sequence([&](const ConnPtr&, std::uint32_t id) -> util::err::Status {
      std::lock_guard l(mu);
      ran.insert(id);
      return id == 102 ? util::err::Fail("one fails") : util::err::Ok();
    }));
  });
  ASSERT_TRUE(Eventually([&] { return refused.load() > 0; }));
  gate.Open();
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  // Every thread has taken what waited for it and is idle again.
  EXPECT_TRUE(Eventually([&] { return multi::IdleSequenceThreads() == multi::SequenceThreads(); }));
  util::thread::SetStartFailure(nullptr);
  auto errs = call.get();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].DeviceID, 102u);
  EXPECT_EQ(ran, (std::set<std::uint32_t>{100, 101, 102, 103, 104}));
  for (auto& h : hog) EXPECT_TRUE(h.get().empty());
}

// A device of a locked fan-out whose lock is granted just after the caller
// cancelled, or as its deadline passes, is not written: it is reported with
// the call's end and its lock goes on to the next writer at once.
TEST(LockedFanOut, AGrantAfterTheCallEndedStartsNothing) {
  namespace lk = proto::command::lock;
  auto& locks = lk::GetRecordLocks();
  locks.SetMaxWait(10s);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const bool byDeadline = round % 2 == 1;
    auto busy = *locks.Lock(2, lk::RecordKind::kUser);
    std::mutex mu;
    std::set<std::uint32_t> ran;
    std::atomic<bool> cancelled{false};
    const auto deadline = std::chrono::steady_clock::now() + (byDeadline ? 500ms : 10s);
    auto call = std::async(std::launch::async, [&] {
      util::thread::CallScope scope(deadline, [&] { return cancelled.load(); });
      multi::LockEach writes(locks, {lk::RecordKind::kUser});
      return multi::FanOut(Devices(1, 3), multi::Sequence([&](const ConnPtr&, std::uint32_t id) -> util::err::Status {
        std::lock_guard l(mu);
        ran.insert(id);
        return util::err::Ok();
      }));
    });
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(mu);
      return ran.size() == 2;
    }));
    std::atomic<bool> nextGot{false};
    lk::Held next;
    const lk::Key key{2, lk::RecordKind::kUser};
    locks.LockAsync(std::span<const lk::Key>(&key, 1), [&](lk::Held h) {
      next = std::move(h);
      nextGot = true;
    });
    if (byDeadline) {
      std::this_thread::sleep_until(deadline);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
      cancelled = true;
    }
    busy.Release();
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    auto errs = call.get();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].DeviceID, 2u);
    EXPECT_EQ(errs[0].Error.GetCode(),
              byDeadline ? util::err::Code::kDeadlineExceeded : util::err::Code::kCancelled);
    EXPECT_EQ(ran, (std::set<std::uint32_t>{1, 3})) << "a device was written for a call that had ended";
    EXPECT_TRUE(Eventually([&] { return nextGot.load(); }));
    next.Release();
    EXPECT_EQ(locks.Size(), 0u);
  }
  locks.SetMaxWait(0ms);
}

// Told of each device's end: a device is reported when its own answer
// comes (or its wait times out), while the fan-out still waits for a slower
// one; plain and under LockEach alike, with the same results as without.
TEST(FanOutEnds, EachDeviceIsReportedOnItsOwnAnswer) {
  namespace lk = proto::command::lock;
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "under LockEach" : "plain");
    const std::uint32_t base = locked ? 53100 : 53000;
    const std::uint32_t fast = base + 1, slow = base + 2, silent = base + 3;
    Gate slowGate;
    std::vector<Link> links;
    ConnMap conns;
    for (std::uint32_t id : {fast, slow, silent}) {
      links.push_back(PlainLink(id, 1024));
      conns[id] = links.back().conn;
      links.back().peer->Serve([&, id](Peer& p, const SimplePacket& req) {
        if (id == silent) return std::vector<Bytes>{};
        if (id == slow) slowGate.Pass(20s);
        return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, 0), true)};
      });
    }
    std::mutex mu;
    std::vector<std::uint32_t> ended;
    const auto endedNow = [&] {
      std::lock_guard l(mu);
      return ended;
    };
    auto payload = std::make_shared<const Bytes>(16, 0x22);
    auto call = std::async(std::launch::async, [&] {
      multi::EachEnd each([&](std::uint32_t id) {
        std::lock_guard l(mu);
        ended.push_back(id);
      });
      std::optional<multi::LockEach> writes;
      if (locked) writes.emplace(lk::GetRecordLocks(), std::initializer_list<lk::RecordKind>{lk::RecordKind::kSystem});
      auto silentEcho = Echo(payload, 1500);
      auto patientEcho = Echo(payload, 15000);
      return multi::FanOut(conns, [&](const ConnPtr& conn, std::uint32_t id) {
        return id == silent ? silentEcho(conn, id) : patientEcho(conn, id);
      });
    });
    ASSERT_TRUE(Eventually([&] { return endedNow() == std::vector<std::uint32_t>{fast}; }, 5s));
    ASSERT_TRUE(Eventually([&] { return endedNow() == std::vector<std::uint32_t>{fast, silent}; }, 10s));
    EXPECT_EQ(call.wait_for(10ms), std::future_status::timeout) << "the slow device has not answered";
    slowGate.Open();
    auto errs = call.get();
    EXPECT_EQ(endedNow(), (std::vector<std::uint32_t>{fast, silent, slow}));
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].DeviceID, silent);
    EXPECT_EQ(errs[0].Error.Text(),
              "Cannot echo: Cannot receive the async packet: Timeout for receiving an async packet");
    EXPECT_EQ(lk::GetRecordLocks().Size(), 0u);
    auto& table = proto::socket::connection::GetConnectionHandler();
    for (auto& l : links) {
      table.Delete(l.conn);
      l.peer->Stop();
    }
  }
}

// Deferred, a fan-out starts no device's command (and takes no lock): each
// device is noted, in the table's order, and listed failed.
TEST(FanOutEnds, DeferredFanOutsStartNothing) {
  namespace lk = proto::command::lock;
  std::atomic<int> started{0};
  const auto start = [&](const ConnPtr&, std::uint32_t) {
    ++started;
    return PendingCommand::Ready(util::err::Ok());
  };
  multi::Deferring deferring;
  std::vector<std::uint32_t> listed;
  for (const auto& e : multi::FanOut(Devices(7, 3), start)) listed.push_back(e.DeviceID);
  {
    multi::LockEach writes(lk::GetRecordLocks(), {lk::RecordKind::kUser});
    for (const auto& e : multi::FanOut(Devices(3, 2), start)) listed.push_back(e.DeviceID);
    EXPECT_EQ(lk::GetRecordLocks().Size(), 0u);
  }
  EXPECT_EQ(started.load(), 0);
  EXPECT_EQ(listed, (std::vector<std::uint32_t>{7, 8, 9, 3, 4}));
  EXPECT_EQ(deferring.Devices(), (std::vector<std::uint32_t>{7, 8, 9, 3, 4}));
}

// Two thread starts that fail at the same moment, with no thread in the set:
// neither job is left queued for a thread that will never exist. Each ends
// with its owner, whole (kept by the caller, or handed back), at once.
TEST(ThreadSet, StartsThatFailTogetherLeaveNoJobWithoutAThread) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::mutex mu;
    std::condition_variable cv;
    int starting = 0;
    multi::ThreadSet set(8, 30s, [&](util::thread::Job&) -> util::err::Status {
      std::unique_lock l(mu);
      ++starting;
      cv.notify_all();
      // Both starts are under way before either fails.
      cv.wait_for(l, 5s, [&] { return starting >= 2; });
      return util::err::Fail("Cannot start a thread: Resource temporarily unavailable");
    });
    std::atomic<int> ran{0};
    std::atomic<int> handedBack{0};
    const auto queue = [&] {
      multi::ThreadSet::Job job{[&] { ++ran; }, [&] { ++handedBack; }};
      if (!set.Queue(job)) job.run();  // still whole: its owner runs it
    };
    std::thread a(queue);
    std::thread b(queue);
    a.join();
    b.join();
    EXPECT_EQ(ran.load() + handedBack.load(), 2);
    EXPECT_EQ(set.Threads(), 0u);
  }
}

// A job queued while the one thread of the set finishes its work, and the
// start of another thread for it fails: the thread takes the job as it comes
// free, at once, not after its idle time.
TEST(ThreadSet, AJobQueuedAsTheThreadComesFreeRunsAtOnce) {
  std::atomic<bool> failStarts{false};
  std::atomic<bool> secondRan{false};
  Gate first;
  std::unique_ptr<multi::ThreadSet> set;
  set = std::make_unique<multi::ThreadSet>(8, 30s, [&](util::thread::Job& body) -> util::err::Status {
    if (!failStarts) return util::thread::StartDetached(body);
    // The busy thread finishes while this start is under way.
    first.Open();
    Eventually([&] { return set->Idle() == 1 || secondRan.load(); }, 5s);
    return util::err::Fail("Cannot start a thread: Resource temporarily unavailable");
  });
  multi::ThreadSet::Job one{[&] { first.Pass(); }, [] {}};
  ASSERT_TRUE(set->Queue(one));
  ASSERT_TRUE(Eventually([&] { return set->Threads() == 1; }));
  failStarts = true;
  const auto queued = std::chrono::steady_clock::now();
  multi::ThreadSet::Job two{[&] { secondRan = true; }, [] {}};
  ASSERT_TRUE(set->Queue(two));
  EXPECT_TRUE(Eventually([&] { return secondRan.load(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - queued, 10s);
  set.reset();
}

// A device's sequence that no lane has taken by the time its call ends
// sends nothing: with every lane of the call held by slow devices past the
// deadline (or the caller's cancel), the last device is reported with the
// call's end and is never written, with and without record locks.
TEST(Lanes, ASequenceWhoseCallEndedBeforeItRanSendsNothing) {
  namespace lk = proto::command::lock;
  struct Case {
    const char* name;
    bool locked;
    bool cancel;
  };
  const Case cases[] = {
      {"deadline", false, false},
      {"deadline, locked", true, false},
      {"cancel", false, true},
      {"cancel, locked", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate slow;
    std::atomic<bool> cancelled{false};
    std::atomic<int> running{0};
    std::mutex mu;
    std::set<std::uint32_t> wrote;
    const std::uint32_t quick = 7000 + multi::kLaneWidth;
    const auto begun = std::chrono::steady_clock::now();
    const auto deadline = c.cancel ? util::thread::CallClock::time_point::max() : begun + 500ms;
    auto call = std::async(std::launch::async, [&] {
      util::thread::CallScope scope(deadline, [&] { return cancelled.load(); });
      std::optional<multi::LockEach> writes;
      if (c.locked) writes.emplace(lk::GetRecordLocks(), std::initializer_list<lk::RecordKind>{lk::RecordKind::kSystem});
      return multi::FanOut(Devices(7000, multi::kLaneWidth + 1),
                           multi::Sequence([&](const ConnPtr&, std::uint32_t id) -> util::err::Status {
                             if (id != quick) {
                               ++running;
                               slow.Pass(20s);
                             }
                             std::lock_guard l(mu);
                             wrote.insert(id);
                             return util::err::Ok();
                           }));
    });
    ASSERT_TRUE(Eventually([&] { return running.load() == static_cast<int>(multi::kLaneWidth); }));
    if (c.cancel) {
      cancelled = true;
    } else {
      std::this_thread::sleep_until(deadline);
    }
    // The waiter ends the queued sequence with its call, while the lanes
    // are still busy; they come free only after that.
    std::this_thread::sleep_for(300ms);
    slow.Open();
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    auto errs = call.get();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].DeviceID, quick);
    EXPECT_EQ(errs[0].Error.GetCode(), c.cancel ? util::err::Code::kCancelled : util::err::Code::kDeadlineExceeded);
    EXPECT_EQ(errs[0].Error.Text(), fmt::format("{} waiting for device {}",
                                                c.cancel ? "Cancelled" : "Deadline exceeded", quick));
    std::lock_guard l(mu);
    EXPECT_EQ(wrote.count(quick), 0u) << "written for a call that had ended";
    EXPECT_EQ(wrote.size(), multi::kLaneWidth);
    EXPECT_EQ(lk::GetRecordLocks().Size(), 0u);
  }
}

// A sequence under way when its call ends starts no further exchange: the
// read it began stops waiting at the call's end, and the write that would
// follow is never sent.
TEST(Lanes, ASequenceStopsBeforeItsNextExchangeOnceItsCallHasEnded) {
  auto link = PlainLink(52001, 1024);
  std::atomic<int> received{0};
  link.peer->Serve([&](Peer& p, const SimplePacket& req) {
    ++received;
    std::this_thread::sleep_for(400ms);
    return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, 0), true)};
  });
  ConnMap conns{{52001, link.conn}};
  auto& exchanges = proto::command::exchange::GetAsyncCmdHandler();
  auto errs = [&] {
    util::thread::CallScope scope(std::chrono::steady_clock::now() + 200ms);
    return multi::FanOut(conns, multi::Sequence([&](const ConnPtr& conn, std::uint32_t id) -> util::err::Status {
      const auto request = [id] { return SimplePacket::New(id, 0, cmd::VL2_CMD_SET_CONFIG, 0, 0, Payload(Bytes{1})); };
      if (auto st = exchanges.Run(conn, request(), 2000); !st) return st;
      return exchanges.Run(conn, request(), 2000);
    }));
  }();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Error.GetCode(), util::err::Code::kDeadlineExceeded);
  EXPECT_EQ(errs[0].Error.Text(), "Deadline exceeded waiting for device 52001");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(received.load(), 1);
  proto::socket::connection::GetConnectionHandler().Delete(link.conn);
  link.peer->Stop();
}

// Every form of wait for a device ends with the call it works for, on the
// caller's own thread as on a lane: an exchange (one reply, or fragments),
// a fan-out (waiting for all, told of each end, under record locks) and a
// sequence. Against silent devices and a device time-out of 20 s, the call
// ends at its deadline or within a short time of its cancel, with the
// call's end; its waiters and record locks are gone then. A call with
// neither still waits its device's time-out.
TEST(CallEnd, EveryWaitForADeviceEndsWithItsCall) {
  namespace lk = proto::command::lock;
  enum class Form { kHandle, kHandleData, kFanOut, kEachEnd, kLocked, kSequence };
  enum class End { kDeadline, kCancel, kNone };
  struct Case {
    const char* name;
    Form form;
    End end;
  };
  const Case cases[] = {
      {"one reply, deadline", Form::kHandle, End::kDeadline},
      {"one reply, cancel", Form::kHandle, End::kCancel},
      {"one reply, no end: the device's time-out", Form::kHandle, End::kNone},
      {"fragments, deadline", Form::kHandleData, End::kDeadline},
      {"fragments, cancel", Form::kHandleData, End::kCancel},
      {"fan-out, deadline", Form::kFanOut, End::kDeadline},
      {"fan-out, cancel", Form::kFanOut, End::kCancel},
      {"fan-out told of each end, cancel", Form::kEachEnd, End::kCancel},
      {"locked fan-out, deadline", Form::kLocked, End::kDeadline},
      {"locked fan-out, cancel", Form::kLocked, End::kCancel},
      {"sequence, cancel", Form::kSequence, End::kCancel},
      {"sequence, no end: the device's time-out", Form::kSequence, End::kNone},
  };
  constexpr std::uint32_t kA = 54001, kB = 54002;
  std::vector<Link> links;
  ConnMap conns;
  std::atomic<int> received{0};
  for (std::uint32_t id : {kA, kB}) {
    links.push_back(PlainLink(id, 1024));
    conns[id] = links.back().conn;
    links.back().peer->Serve([&](Peer&, const SimplePacket&) {
      ++received;
      return std::vector<Bytes>{};
    });
  }
  auto& exchanges = proto::command::exchange::GetAsyncCmdHandler();
  const auto request = [](std::uint32_t id) {
    return SimplePacket::New(id, 0, cmd::VL2_CMD_SET_CONFIG, 0, 0, Payload(Bytes{1, 2, 3}));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t timeoutMs = c.end == End::kNone ? 600 : 20000;
    std::atomic<bool> cancelled{false};
    const auto begun = Clock::now();
    const auto deadline = c.end == End::kDeadline ? begun + 300ms : Clock::time_point::max();
    std::vector<std::uint32_t> endsTold;
    auto call = std::async(std::launch::async, [&]() -> multi::DeviceErrors {
      util::thread::CallScope scope(deadline, [&] { return cancelled.load(); });
      const auto one = [](std::uint32_t id, util::err::Status st) {
        return st ? multi::DeviceErrors{} : multi::DeviceErrors{proto::err::DeviceError{id, st.error()}};
      };
      switch (c.form) {
        case Form::kHandle:
          return one(kA, exchanges.Run(conns[kA], request(kA), timeoutMs));
        case Form::kHandleData: {
          auto r = exchanges.HandleData(conns[kA], request(kA), timeoutMs);
          return one(kA, r ? util::err::Status(util::err::Ok()) : util::err::Fail(r.error()));
        }
        case Form::kFanOut:
          return multi::FanOut(conns, multi::Exchange(exchanges, timeoutMs, request));
        case Form::kEachEnd: {
          multi::EachEnd each([&](std::uint32_t id) { endsTold.push_back(id); });
          return multi::FanOut(conns, multi::Exchange(exchanges, timeoutMs, request));
        }
        case Form::kLocked: {
          multi::LockEach writes(lk::GetRecordLocks(), {lk::RecordKind::kSystem});
          return multi::FanOut(conns, multi::Exchange(exchanges, timeoutMs, request));
        }
        case Form::kSequence:
          return multi::FanOut(conns, multi::Sequence([&](const ConnPtr& conn, std::uint32_t id) {
                                 if (auto st = exchanges.Run(conn, request(id), timeoutMs); !st) return st;
                                 return exchanges.Run(conn, request(id), timeoutMs);
                               }));
      }
      return {};
    });
    if (c.end == End::kCancel) {
      std::this_thread::sleep_for(300ms);
      cancelled = true;
    }
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    const auto took = Clock::now() - begun;
    auto errs = call.get();
    ASSERT_FALSE(errs.empty());
    for (const auto& e : errs) {
      SCOPED_TRACE(e.DeviceID);
      switch (c.end) {
        case End::kDeadline:
          EXPECT_EQ(e.Error.GetCode(), util::err::Code::kDeadlineExceeded);
          EXPECT_EQ(e.Error.Text(), fmt::format("Deadline exceeded waiting for device {}", e.DeviceID));
          break;
        case End::kCancel:
          EXPECT_EQ(e.Error.GetCode(), util::err::Code::kCancelled);
          EXPECT_EQ(e.Error.Text(), fmt::format("Cancelled waiting for device {}", e.DeviceID));
          break;
        case End::kNone:
          EXPECT_NE(e.Error.Text().find("Timeout for receiving"), std::string::npos) << e.Error.Text();
          break;
      }
    }
    if (c.end == End::kNone) {
      EXPECT_GE(took, 600ms) << "a call without an end waits its device's time-out";
    } else {
      // Far from the device's 20 s: the end is seen at once (a cancel
      // within the watcher's interval), with room for a loaded machine.
      EXPECT_LT(took, 300ms + 400ms) << Seconds(took);
    }
    if (c.form == Form::kEachEnd) {
      EXPECT_EQ(endsTold.size(), conns.size());
    }
    EXPECT_EQ(proto::socket::queue::Size(), 0u) << "a waiter outlived its call";
    EXPECT_EQ(lk::GetRecordLocks().Size(), 0u);
  }
  // The watcher keeps no call once nothing waits on it.
  EXPECT_EQ(util::thread::WatchedCalls(), 0u);
  auto& table = proto::socket::connection::GetConnectionHandler();
  for (auto& l : links) {
    table.Delete(l.conn);
    l.peer->Stop();
  }
}

// Told of each device's end, a fan-out reports a device as soon as it has
// its result, whatever the form of its work: work given as a plain function
// and a reply in fragments for a silent device with the lower id do not
// hold up the report of a live device behind it.
TEST(FanOutEnds, WorkOfAnyFormIsReportedAsItEnds) {
  for (const bool fragments : {false, true}) {
    SCOPED_TRACE(fragments ? "reply in fragments" : "plain function");
    const std::uint32_t silent = fragments ? 55101 : 55001, live = silent + 1;
    std::vector<Link> links;
    ConnMap conns;
    Gate silentGate;
    for (std::uint32_t id : {silent, live}) {
      links.push_back(PlainLink(id, 1024));
      conns[id] = links.back().conn;
      links.back().peer->Serve([&, id](Peer& p, const SimplePacket& req) {
        if (id == silent) return std::vector<Bytes>{};
        return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, 0, Bytes{1}, true), true),
                                  p.Wire(Peer::Reply(req.Header, 0, Bytes{2}), true)};
      });
    }
    auto& exchanges = proto::command::exchange::GetAsyncCmdHandler();
    std::mutex mu;
    std::vector<std::uint32_t> ended;
    const auto endedNow = [&] {
      std::lock_guard l(mu);
      return ended;
    };
    auto call = std::async(std::launch::async, [&] {
      multi::EachEnd each([&](std::uint32_t id) {
        std::lock_guard l(mu);
        ended.push_back(id);
      });
      return multi::FanOut(conns, [&](const ConnPtr& conn, std::uint32_t id) {
        auto reply = exchanges.Begin(conn, SimplePacket::New(id, 0, cmd::VL2_CMD_SET_CONFIG, 0, 0, Payload(Bytes{1})), 3000);
        if (fragments) {
          return PendingCommand(std::move(reply), PendingCommand::OnData([](auto r) -> util::err::Status {
                                  if (!r) return util::err::Fail(r.error());
                                  return util::err::Ok();
                                }));
        }
        return PendingCommand([reply = std::make_shared<proto::command::exchange::PendingReply>(std::move(reply))] {
          return exchange::ReplyOk(reply->Wait());
        });
      });
    });
    EXPECT_TRUE(Eventually([&] { return endedNow() == std::vector<std::uint32_t>{live}; }, 1s))
        << "the live device's end waited for the silent one's";
    auto errs = call.get();
    EXPECT_EQ(endedNow(), (std::vector<std::uint32_t>{live, silent}));
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].DeviceID, silent);
    auto& table = proto::socket::connection::GetConnectionHandler();
    for (auto& l : links) {
      table.Delete(l.conn);
      l.peer->Stop();
    }
  }
}

// A spell of failed thread starts leaves no backlog: with the set's one
// thread busy, eight slow jobs queued while starts fail stay with their
// callers (who run them on their own threads); once starts work again, a
// quick job gets a thread of its own at once instead of waiting behind the
// slow jobs.
TEST(ThreadSet, ASpellOfFailedStartsLeavesNoBacklog) {
  std::atomic<bool> failStarts{false};
  multi::ThreadSet set(64, 30s, [&](util::thread::Job& body) -> util::err::Status {
    if (failStarts) return util::err::Fail("Cannot start a thread: Resource temporarily unavailable");
    return util::thread::StartDetached(body);
  });
  Gate busy;
  multi::ThreadSet::Job hold{[&] { busy.Pass(); }, [] {}};
  ASSERT_TRUE(set.Queue(hold));
  ASSERT_TRUE(Eventually([&] { return set.Threads() == 1 && set.Idle() == 0; }));
  failStarts = true;
  std::atomic<int> slowRan{0};
  std::vector<std::future<void>> ownThreads;
  int keptByCaller = 0;
  for (int i = 0; i < 8; ++i) {
    multi::ThreadSet::Job slow{[&] {
                                 std::this_thread::sleep_for(2s);
                                 ++slowRan;
                               },
                               [] {}};
    if (!set.Queue(slow)) {
      ++keptByCaller;
      ownThreads.push_back(std::async(std::launch::async, [job = std::move(slow.run)]() mutable { job(); }));
    }
  }
  EXPECT_EQ(keptByCaller, 8) << "a job that found no thread was left queued";
  failStarts = false;
  std::atomic<bool> quickRan{false};
  const auto queued = Clock::now();
  multi::ThreadSet::Job quick{[&] { quickRan = true; }, [] {}};
  ASSERT_TRUE(set.Queue(quick));
  ASSERT_TRUE(Eventually([&] { return quickRan.load(); }, 10s));
  EXPECT_LT(Clock::now() - queued, 200ms) << Seconds(Clock::now() - queued);
  busy.Open();
  for (auto& f : ownThreads) f.get();
  EXPECT_EQ(slowRan.load(), 8);
}

}  // namespace
}  // namespace relvane::test
