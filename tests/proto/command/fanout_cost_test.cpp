// What a fan-out costs per device, counted rather than timed: the call's
// cancel test asked (about 14 us each in the RPC library), the locks taken
// and the sleeps of the fan-out's thread, over 1,000 devices that answer at
// once. A cost that comes back per device (a cancel test asked before every
// send and wait, a waker registered for every reply already there) shows
// here as a count per device, whatever the machine's speed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "proto/command/exchange/exchange.h"
#include "proto/command/lock/record_lock.h"
#include "proto/command/multi/multi.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/packet/packet.h"
#include "proto/socket/io/io.h"
#include "proto/socket/queue/queue.h"
#include "tests/support/sync_counts.h"
#include "util/log/log.h"
#include "util/thread/call.h"
#include "util/thread/call_watch.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
namespace cmd = proto::packet::cmd;
namespace exchange = proto::command::exchange;
namespace multi = proto::command::multi;
namespace queue = proto::socket::queue;
using Clock = std::chrono::steady_clock;
using proto::packet::SimplePacket;
using proto::socket::connection::Conn;
using proto::socket::connection::ConnPtr;

// The device's reply to a request: success, nothing more.
SimplePacket Reply(const proto::packet::PacketHeader& request) {
  SimplePacket p = SimplePacket::New(request.DeviceID, 0, request.Command, 0, 0);
  p.Header.Flag = proto::packet::kFlagResponse;
  p.Header.SequenceNO = request.SequenceNO;
  return p;
}

// Devices that answer without sockets: one device thread ends each
// request's send and hands over its reply, as a link's I/O thread would,
// once a whole round of requests has come (so that the fan-out's thread is
// asleep when the replies come, and is woken by them). The requests reach it
// through a list that takes no lock, so that every lock counted is one of
// the exchange's own.
class PromptDevices final : public exchange::CmdPacketHandler {
 public:
  PromptDevices(std::size_t capacity, std::size_t round) : slots_(capacity), round_(round) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PromptDevices() override {
    stop_ = true;
    thread_.join();
  }

  util::err::Result<queue::ReplyHandoffPtr> QueueAsyncPacket(const ConnPtr&, const SimplePacket& p,
                                                             util::thread::CallTurnPtr) override {
    const auto i = queued_.load(std::memory_order_relaxed);
    if (i == slots_.size()) return util::err::Fail("no room for another request");
    auto h = std::make_shared<queue::ReplyHandoff>();
    h->seq = static_cast<std::uint16_t>(i);
    slots_[i] = Slot{h, p.Header};
    slots_[i].header.SequenceNO = h->seq;
    queued_.store(i + 1, std::memory_order_release);
    return h;
  }

  util::err::Result<SimplePacket> ReceiveAsyncPacket(const ConnPtr&, const queue::ReplyHandoffPtr&,
                                                     std::int64_t) override {
    return Unused();
  }
  util::err::Result<exchange::DataReply> ReceiveAsyncPacketMulti(const ConnPtr&, const queue::ReplyHandoffPtr&,
                                                                 std::int64_t) override {
    return util::err::Fail("not used");
  }
  util::err::Result<SimplePacket> ReceiveSyncPacket(const ConnPtr&, std::int64_t) override { return Unused(); }
  void QueueReceiveSyncPacket(const ConnPtr&, std::int64_t,
                              std::function<void(util::err::Result<SimplePacket>)> done) override {
    done(Unused());
  }
  util::err::Result<queue::ReplyHandoffPtr> SendAsyncPacket(const ConnPtr&, const SimplePacket&) override {
    return util::err::Fail("not used");
  }
  util::err::Status SendRespPacket(const ConnPtr&, const SimplePacket&) override { return util::err::Fail("not used"); }
  util::err::Status SendSyncPacket(const ConnPtr&, const SimplePacket&) override { return util::err::Fail("not used"); }
  util::err::Status QueueSyncPacket(const ConnPtr&, const SimplePacket&,
                                    std::function<void(util::err::Status)>) override {
    return util::err::Fail("not used");
  }
  util::err::Result<SimplePacket> ReceiveAsyncPacketUntil(const ConnPtr&, const queue::ReplyHandoffPtr&,
                                                          Clock::time_point, std::int64_t) override {
    return Unused();
  }
  util::err::Result<exchange::DataReply> ReceiveAsyncPacketMultiUntil(const ConnPtr&, const queue::ReplyHandoffPtr&,
                                                                      Clock::time_point, std::int64_t) override {
    return util::err::Fail("not used");
  }

 private:
  struct Slot {
    queue::ReplyHandoffPtr handoff;
    proto::packet::PacketHeader header;
  };
  static util::err::Result<SimplePacket> Unused() { return util::err::Fail("not used"); }

  void Run() {
    CountSync counting;
    std::size_t answered = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      const auto queued = queued_.load(std::memory_order_acquire);
      if (queued - answered < round_) {
        std::this_thread::yield();
        continue;
      }
      for (const auto end = answered + round_; answered < end; ++answered) {
        auto& s = slots_[answered];
        s.handoff->SetSent(util::err::Ok());
        (void)s.handoff->Offer(Reply(s.header));
        s.handoff.reset();
      }
    }
  }

  std::vector<Slot> slots_;
  const std::size_t round_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One reboot to every device of the table, in each form of the fan-out that
// waits for its devices on the caller's thread: for all of them at once
// (RebootMulti), told of each device's end (a master's multi-device
// command), and under record locks (a multi-device write). Per device, the
// call's cancel test is not asked at all (at most once per kCancelFresh for
// the whole call, and once per kCancelWatch by the watcher), a handful of
// locks are taken, and the fan-out's thread is woken once per batch of
// replies, never once per device that has replied meanwhile.
TEST(FanOutCost, EachDeviceCostsNoCancelTestAFewLocksAndNoWakeUpOfItsOwn) {
  namespace lk = proto::command::lock;
  enum class Form { kAll, kEachEnd, kLocked };
  struct Case {
    const char* name;
    Form form;
    // Locks per device, counted on the caller's and the device thread.
    double maxLocks;
    // Sleeps of the fan-out's thread over the whole call.
    std::uint64_t maxSleeps;
  };
  constexpr std::size_t kDevices = 1000;
  // Waiting for all at once, the thread sleeps once for the whole round. Told
  // of each device's end (and under locks, whose each device's locks go back
  // the moment it ends) it ends each device as its reply comes: it sleeps
  // again whenever it has caught up with the replies, however many that is
  // on a loaded machine, but never more than once per reply.
  const Case cases[] = {
      {"all at once", Form::kAll, 10, kDevices / 50},
      {"told of each end", Form::kEachEnd, 12, kDevices + 1},
      {"under record locks", Form::kLocked, 18, kDevices + 1},
  };
  constexpr std::uint32_t kBase = 61000;
  // Counted as an operator runs it: trace lines (one per request queued and
  // removed) would count the log's own locks.
  const auto level = util::log::GetConfig().Level;
  util::log::SetLogLevel(3);
  // Each case runs twice: once to warm up (the watcher's thread, the lock
  // table's first entries), once counted.
  PromptDevices devices(2 * kDevices * std::size(cases), kDevices);
  exchange::DefaultAsyncCmdHandler async(devices);
  multi::ConnMap conns;
  for (std::uint32_t i = 0; i < kDevices; ++i) {
    conns[kBase + i] = Conn::NewTCP(asio::ip::tcp::socket(proto::socket::io::GetIoContext()));
  }
  const auto reboot = [](std::uint32_t id) { return SimplePacket::New(id, 0, cmd::VL2_CMD_REBOOT_DEVICE, 0, 0); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool counted : {false, true}) {
      std::atomic<std::uint64_t> asks{0};
      std::vector<std::uint32_t> told;
      ResetSyncCounts();
      const auto begun = Clock::now();
      multi::DeviceErrors errs;
      SyncCounts sync;
      {
        CountSync counting;
        // As the RPC adapters open it: the library's cancel test costs.
        util::thread::CallScope scope(
            begun + 60s,
            [&] {
              asks.fetch_add(1, std::memory_order_relaxed);
              return false;
            },
            util::thread::kCancelFresh);
        std::optional<multi::EachEnd> each;
        if (c.form == Form::kEachEnd) each.emplace([&](std::uint32_t id) { told.push_back(id); });
        std::optional<multi::LockEach> writes;
        if (c.form == Form::kLocked) {
          writes.emplace(lk::GetRecordLocks(), std::initializer_list<lk::RecordKind>{lk::RecordKind::kSystem});
        }
        errs = multi::FanOut(conns, multi::Exchange(async, 5000, reboot));
        sync = CountedSync();
      }
      const auto took = Clock::now() - begun;
      ASSERT_TRUE(errs.empty()) << errs.front().Error.Text();
      if (c.form == Form::kEachEnd) {
        EXPECT_EQ(told.size(), kDevices);
      }
      EXPECT_EQ(queue::Size(), 0u);
      EXPECT_EQ(lk::GetRecordLocks().Size(), 0u);
      if (!counted) continue;
      // The asks a clock allows in the time the call took, and no more:
      // none is made per device.
      const auto allowed = 2 + took / util::thread::kCancelFresh + took / util::thread::kCancelWatch;
      const double perDevice = static_cast<double>(sync.locks) / kDevices;
      std::printf("[ %s ] %zu devices in %.1f ms: %llu cancel tests asked (at most %lld), %.2f locks and %.3f sleeps "
                  "per device\n",
                  c.name, kDevices, std::chrono::duration<double, std::milli>(took).count(),
                  static_cast<unsigned long long>(asks.load()), static_cast<long long>(allowed), perDevice,
                  static_cast<double>(sync.sleeps) / kDevices);
      EXPECT_LE(asks.load(), static_cast<std::uint64_t>(allowed));
      EXPECT_LT(asks.load(), kDevices / 10) << "the cancel test is asked per device";
      EXPECT_LE(perDevice, c.maxLocks) << sync.locks << " locks";
      // Every sleep of the fan-out's thread ends with a wake-up.
      EXPECT_LE(sync.sleeps, c.maxSleeps) << "sleeps of the fan-out's thread";
    }
  }
  EXPECT_EQ(util::thread::WatchedCalls(), 0u);
  util::log::SetLogLevel(level);
}

}  // namespace
}  // namespace relvane::test
