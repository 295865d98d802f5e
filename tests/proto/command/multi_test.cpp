// Fan-out of one command to many devices over real loopback links.

#include "tests/proto/socket/link_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "proto/command/multi/multi.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/socket/queue/queue.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::command::multi::ConnMap;
using proto::command::multi::DefaultMultiCommandHandler;
using proto::command::multi::PendingCommand;
using proto::packet::Payload;
namespace cmd = proto::packet::cmd;
namespace multi = proto::command::multi;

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

// A command of several steps runs as a task of the shared worker pool.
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

}  // namespace
}  // namespace relvane::test
