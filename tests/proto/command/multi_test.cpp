// Fan-out of one command to many devices over real loopback links.

#include "tests/proto/socket/link_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "proto/command/multi/multi.h"
#include "proto/command/queue/queue.h"
#include "proto/packet/command/command.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::command::multi::Args;
using proto::command::multi::ConnMap;
using proto::command::multi::DefaultMultiCommandHandler;
using proto::command::multi::PendingCommand;
using proto::command::multi::SingleCommandHandler;
using proto::packet::Payload;
namespace cmd = proto::packet::command;

// A one-request command whose converter queues its request in Start.
class EchoConverter final : public SingleCommandHandler {
 public:
  util::err::Status Handle(const ConnPtr& conn, std::uint32_t id, const Args& args) override {
    return Start(conn, id, args).Wait();
  }
  PendingCommand Start(const ConnPtr& conn, std::uint32_t id, const Args& args) override {
    auto payload = std::any_cast<std::shared_ptr<const Bytes>>(args.at(0));
    auto timeout = std::any_cast<std::int64_t>(args.at(1));
    auto req = SimplePacket::New(id, 0, cmd::VL2_CMD_SET_CONFIG, 0, 0, Payload(payload));
    return proto::command::multi::StartExchange(
        proto::command::packet::GetAsyncCmdHandler(), conn, req, timeout,
        [](util::err::Result<SimplePacket> r) -> util::err::Status {
          if (!r) return util::err::Fail(util::err::Wrap("Cannot echo", r.error()));
          return util::err::Ok();
        });
  }
};

// A converter without Start: it runs on the shared worker pool.
class SequenceConverter final : public SingleCommandHandler {
 public:
  util::err::Status Handle(const ConnPtr&, std::uint32_t id, const Args& args) override {
    if (id % std::any_cast<std::uint32_t>(args.at(0)) == 0) return util::err::Fail(util::err::Errorf("odd {}", id));
    return util::err::Ok();
  }
};

TEST(FanOut, EmptyTableStartsNothing) {
  DefaultMultiCommandHandler h(std::make_shared<EchoConverter>());
  EXPECT_TRUE(h.Handle({}, {}).empty());
}

TEST(FanOut, DefaultStartRunsEveryDevice) {
  ConnMap conns;
  for (std::uint32_t id = 1; id <= 300; ++id) conns[id] = nullptr;
  DefaultMultiCommandHandler h(std::make_shared<SequenceConverter>());
  auto errs = h.Run(conns, std::uint32_t{3});
  EXPECT_EQ(errs.size(), 100u);
  for (const auto& e : errs) EXPECT_EQ(e.Error.Text(), fmt::format("odd {}", e.DeviceID));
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

  auto payload = std::make_shared<const Bytes>(1500, 0x5A);
  DefaultMultiCommandHandler h(std::make_shared<EchoConverter>());
  auto errs = h.Run(conns, payload, std::int64_t{1500});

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
  EXPECT_EQ(proto::command::queue::Size(), 0u);
  for (auto& l : links) {
    table.Delete(l.conn);
    l.peer->Stop();
  }
}

}  // namespace
}  // namespace relvane::test
