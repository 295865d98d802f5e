// A Wiegand replace whose call ends at each step of the way, over a real
// loopback link to a simulated parent: the parent ends with the old list or
// the new one, never empty. The end is put exactly at the exchange's own look
// at the call, right after its request went out, or while its request waits
// in the link's queue behind one the parent is slow to take, where no
// earlier look of the replace can see it coming.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "proto/command/exchange/exchange.h"
#include "proto/command/slave/slave.h"
#include "tests/support/links.h"
#include "tools/devsim/slave.h"
#include "tools/devsim/wire.h"
#include "util/thread/call.h"

namespace relvane::proto::command::slave {
namespace {

using namespace std::chrono_literals;
using packet::SimplePacket;
namespace devsim = tools::devsim;
namespace dcmd = tools::devsim::cmd;
using IDs = std::vector<std::uint32_t>;

// The process-wide exchanges, with the call of the calling thread ended at
// one request of a chosen command: just before the exchange looks at the
// call (so the request never goes out), just after the parent has received
// it (it went out; its answer is held back a while, so the caller no longer
// waits for it), or while it waits in the link's queue behind a large
// request of the gateway's own that the parent, having stopped reading, has
// not taken (the test lets it read again once the replace has returned).
class EndingExchanges final : public exchange::AsyncCmdHandler {
 public:
  enum class At { kBeforeSend, kAfterSend, kInQueue };

  EndingExchanges(std::uint16_t command, int nth, At at, devsim::Device& parent)
      : command_(command), nth_(nth), at_(at), parent_(parent) {}

  util::err::Result<SimplePacket> Handle(const ConnPtr& conn, const SimplePacket& request,
                                         std::int64_t timeoutMs) override {
    return Begin(conn, request, timeoutMs).Wait();
  }
  util::err::Result<exchange::DataReply> HandleData(const ConnPtr& conn, const SimplePacket& request,
                                                    std::int64_t timeoutMs) override {
    return Begin(conn, request, timeoutMs).WaitData();
  }
  exchange::PendingReply Begin(const ConnPtr& conn, const SimplePacket& request, std::int64_t timeoutMs) override {
    const bool here = request.Header.Command == command_ && ++seen_ == nth_;
    if (here && at_ == At::kBeforeSend) ended.store(true);
    if (here && at_ == At::kAfterSend) {
      parent_.SetFault(command_, devsim::Fault{.delay = 300ms, .times = 1});
    }
    if (here && at_ == At::kInQueue) {
      parent_.PauseReading(true);
      // The gateway's own request, not the call's: it goes out whatever
      // becomes of the call.
      util::thread::CallScope own(util::thread::CallScope::Detached{});
      ahead_ = real_.Begin(conn, SimplePacket::New(request.Header.DeviceID, 0, dcmd::kUpdateFirmware, 0, 0,
                                                   packet::Payload(util::conv::Bytes(kAheadBytes, 0x5a))),
                           timeoutMs);
    }
    auto pending = real_.Begin(conn, request, timeoutMs);
    if (here && at_ == At::kAfterSend) {
      const auto sent = [&](const devsim::Request& r) { return r.Command() == command_; };
      EXPECT_TRUE(parent_.WaitForCount(sent, static_cast<std::size_t>(nth_), 10s));
    }
    if (here && at_ != At::kBeforeSend) ended.store(true);
    return pending;
  }

  // Far more than the link's socket buffers hold while the parent does not
  // read.
  static constexpr std::size_t kAheadBytes = 16u << 20;

  // The call's cancel test reads this.
  std::atomic<bool> ended{false};

 private:
  exchange::AsyncCmdHandler& real_ = exchange::GetAsyncCmdHandler();
  const std::uint16_t command_;
  const int nth_;
  const At at_;
  devsim::Device& parent_;
  int seen_ = 0;
  exchange::PendingReply ahead_;
};

IDs IDsOf(const devsim::Request& req) {
  IDs ids;
  util::conv::ByteReader r(req.payload);
  while (auto id = r.U32()) ids.push_back(*id);
  return ids;
}

// The lists the device was sent to add, in order.
std::vector<IDs> Adds(const devsim::Device& dev) {
  std::vector<IDs> out;
  for (const auto& req : dev.Requests(dcmd::kAddWiegandDevice)) out.push_back(IDsOf(req));
  return out;
}

TEST(WiegandReplaceCutShort, LeavesTheParentWithTheOldListOrTheNewOne) {
  using At = EndingExchanges::At;
  const IDs oldList{7, 8}, newList{9};
  struct Case {
    const char* name;
    std::uint16_t command;
    int nth;
    At at;
    bool refuseFirstAdd;
    util::err::Code code;  // of the replace's error
    IDs final;
    std::vector<IDs> adds;
    bool deleted;
  };
  const std::vector<Case> cases = {
      // Nothing changed on the device: nothing to put back.
      {"before the delete goes out", dcmd::kDelWiegandDevice, 1, At::kBeforeSend, false, util::err::Code::kCancelled,
       oldList, {}, false},
      // The delete went out: the old list follows it.
      {"after the delete went out", dcmd::kDelWiegandDevice, 1, At::kAfterSend, false, util::err::Code::kCancelled,
       oldList, {oldList}, true},
      // The delete was answered and the add never went out: the old list goes
      // back in its place.
      {"before the add goes out", dcmd::kAddWiegandDevice, 1, At::kBeforeSend, false, util::err::Code::kCancelled,
       oldList, {oldList}, true},
      // The add went out: the device takes it, and nothing is undone.
      {"after the add went out", dcmd::kAddWiegandDevice, 1, At::kAfterSend, false, util::err::Code::kCancelled,
       newList, {newList}, true},
      // The add was refused, and the call ended just as the old list was to
      // go back: it goes back all the same; the client gets the add's error
      // (the device's answer).
      {"before the restore of a refused add", dcmd::kAddWiegandDevice, 2, At::kBeforeSend, true,
       util::err::Code::kDeviceError, oldList, {newList, oldList}, true},
      // The delete was dropped from the link's queue, unsent: nothing
      // changed, nothing to put back.
      {"with the delete waiting in the link's queue", dcmd::kDelWiegandDevice, 1, At::kInQueue, false,
       util::err::Code::kCancelled, oldList, {}, false},
      // The add was dropped from the link's queue, unsent: the old list goes
      // back in its place.
      {"with the add waiting in the link's queue", dcmd::kAddWiegandDevice, 1, At::kInQueue, false,
       util::err::Code::kCancelled, oldList, {oldList}, true},
      // The same for the restore of a refused add: it goes back all the same.
      {"with the restore of a refused add waiting in the link's queue", dcmd::kAddWiegandDevice, 2, At::kInQueue,
       true, util::err::Code::kDeviceError, oldList, {newList, oldList}, true},
  };

  test::DeviceLinks links;
  devsim::Options parent;
  parent.id = 1201;
  // A small receive buffer: a request ahead of the replace's fills it soon
  // once the parent stops reading.
  parent.misbehave.receiveBuffer = 64 * 1024;
  auto dev = links.Dial(parent);
  ASSERT_TRUE(dev.conn);
  auto bus = devsim::Slaves(dev.device->State());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus->SetWiegandRegistered(oldList);
    dev.device->ClearLog();
    // A refused add changes nothing on the device.
    auto refusals = std::make_shared<std::atomic<int>>(c.refuseFirstAdd ? 1 : 0);
    dev.device->On(dcmd::kAddWiegandDevice, [refusals](const devsim::Request& req, devsim::DeviceState& st) {
      if (refusals->fetch_sub(1) > 0) return devsim::Reply::Error(devsim::kCodeInvalidParam);
      devsim::Slaves(st)->AddWiegand(IDsOf(req));
      return devsim::Reply{};
    });
    EndingExchanges exchanges(c.command, c.nth, c.at, *dev.device);
    DefaultSlaveHandler handler(exchanges);
    util::err::Status st;
    {
      util::thread::CallScope call(util::thread::CallClock::time_point::max(),
                                   [&exchanges] { return exchanges.ended.load(); });
      st = handler.SetWiegand(dev.conn, 1201, newList);
    }
    dev.device->PauseReading(false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().GetCode(), c.code) << st.error().Text();

    // What went out after the call's end is answered in the device's own
    // time: wait for the adds expected, then for the list to settle.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((Adds(*dev.device).size() < c.adds.size() || bus->WiegandRegistered() != c.final) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    // A round trip on the link: anything still on its way has been taken.
    auto listed = GetSlaveHandler().GetWiegand(dev.conn, 1201);
    ASSERT_TRUE(listed) << listed.error().Text();
    EXPECT_EQ(*listed, c.final);
    EXPECT_EQ(bus->WiegandRegistered(), c.final);
    EXPECT_EQ(Adds(*dev.device), c.adds);
    EXPECT_EQ(dev.device->Requests(dcmd::kDelWiegandDevice).size(), c.deleted ? 1u : 0u);
  }
}

}  // namespace
}  // namespace relvane::proto::command::slave
