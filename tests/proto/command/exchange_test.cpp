// Request/response exchanges over real loopback links: the gateway's
// exchange façade against a scripted device.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "proto/command/exchange/exchange.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/socket/limits.h"
#include "proto/socket/queue/queue.h"
#include "tests/proto/socket/link_peer.h"
#include "tests/support/log_capture.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::command::exchange::GetAsyncCmdHandler;
using proto::packet::Payload;
namespace cmd = proto::packet::cmd;

Bytes Seq(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

SimplePacket Request(std::uint32_t dev, cmd::Command c = cmd::VL2_CMD_GET_CONFIG, Bytes payload = {}) {
  return SimplePacket::New(dev, 0, c, 7, 9, Payload(std::move(payload)));
}

class ExchangeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (link.conn) proto::socket::connection::GetConnectionHandler().Delete(link.conn);
    if (link.peer) link.peer->Stop();
  }
  Link link;
};

// The reply may come encrypted (as devices send on plain links) or in clear;
// either is decrypted as its flag says and handed over whole.
TEST_F(ExchangeTest, HandleReturnsTheReplyEncryptedOrPlain) {
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "plain");
    link = PlainLink(1001);
    link.peer->Serve([encrypt](Peer& p, const SimplePacket& req) {
      EXPECT_TRUE(req.Header.IsEncrypted());
      EXPECT_EQ(req.Header.Param1, 7u);
      auto reply = Peer::Reply(req.Header, 0, Seq(21, 3));
      reply.Header.Param1 = 77;
      return std::vector<Bytes>{p.Wire(reply, encrypt)};
    });
    auto r = GetAsyncCmdHandler().Handle(link.conn, Request(1001), 2000);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Header.Param1, 77u);
    EXPECT_EQ(r->Header.PayloadSize, 21u);
    auto data = r->Data();
    EXPECT_EQ(Bytes(data.begin(), data.end()), Seq(21, 3));
    TearDown();
    link = {};
  }
}

// A reply cut into pieces (inside the header, inside the payload), with junk
// and a start code split over two writes in front of it, still arrives whole.
TEST_F(ExchangeTest, RepliesSplitAcrossReadsWithJunkBeforeTheStartCode) {
  link = PlainLink(1002);
  link.peer->Serve([](Peer& p, const SimplePacket& req) {
    auto wire = p.Wire(Peer::Reply(req.Header, 0, Seq(100)), true);
    Bytes junk{'x', 'y', '{', '{'};
    Bytes first(wire.begin() + 2, wire.begin() + 20);   // "<<" then the clear header part
    Bytes second(wire.begin() + 20, wire.begin() + 60);  // the encrypted tail and some payload
    Bytes rest(wire.begin() + 60, wire.end());
    return std::vector<Bytes>{junk, {}, first, {}, second, {}, rest};
  });
  auto r = GetAsyncCmdHandler().Handle(link.conn, Request(1002), 3000);
  ASSERT_TRUE(r) << r.error().Text();
  auto data = r->Data();
  EXPECT_EQ(Bytes(data.begin(), data.end()), Seq(100));
}

// Fragments with the more flag are joined in arrival order without their
// cipher padding; the time-out restarts at every fragment.
TEST_F(ExchangeTest, HandleDataJoinsFragments) {
  link = PlainLink(1003);
  link.peer->Serve([](Peer& p, const SimplePacket& req) {
    std::vector<Bytes> out;
    out.push_back(p.Wire(Peer::Reply(req.Header, 0, Seq(5, 0), true), true));
    out.push_back({});
    out.push_back({});
    out.push_back(p.Wire(Peer::Reply(req.Header, 0, Seq(33, 5), true), true));
    out.push_back({});
    out.push_back({});
    // The last one goes out in clear: a receiver accepts both forms.
    out.push_back(p.Wire(Peer::Reply(req.Header, 0, Seq(7, 38), false), false));
    return out;
  });
  // Each gap (about 60 ms) stays below the time-out, the whole transfer not.
  auto r = GetAsyncCmdHandler().HandleData(link.conn, Request(1003), 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Packets.size(), 3u);
  EXPECT_EQ(r->Data, Seq(45, 0));
}

// The joined buffer is sized from what the fragments announce, trusted up
// front only up to one packet's limit; whatever a device announces, every
// byte it sends is joined in order.
TEST_F(ExchangeTest, HandleDataJoinsWhateverTheFragmentsAnnounce) {
  auto& limits = proto::socket::GetLinkLimits();
  const auto saved = limits.MaxPayloadSize;
  limits.MaxPayloadSize = 256;
  struct Case {
    const char* name;
    std::uint16_t announced;
    int sent;
  };
  const Case cases[] = {{"as announced", 8, 8}, {"more than announced", 2, 9}, {"less than announced", 60, 3}};
  std::uint32_t dev = 1100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link = PlainLink(++dev);
    link.peer->Serve([&c](Peer& p, const SimplePacket& req) {
      std::vector<Bytes> out;
      for (int i = 0; i < c.sent; ++i) {
        auto frag = Peer::Reply(req.Header, 0, Seq(100, static_cast<std::uint8_t>(i * 100)), i + 1 < c.sent);
        frag.Header.Index = static_cast<std::uint16_t>(i);
        frag.Header.TotalNo = c.announced;
        out.push_back(p.Wire(frag, true));
      }
      return out;
    });
    auto r = GetAsyncCmdHandler().HandleData(link.conn, Request(dev), 2000);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Packets.size(), static_cast<std::size_t>(c.sent));
    EXPECT_EQ(r->Data, Seq(100 * static_cast<std::size_t>(c.sent), 0));
    // Until it is gone: its reader reads the limit put back below.
    CloseLink(link);
    link = {};
  }
  limits.MaxPayloadSize = saved;
}

TEST_F(ExchangeTest, AckOnlyReplyTimesOut) {
  link = PlainLink(1004);
  link.peer->Serve([](Peer& p, const SimplePacket& req) {
    return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, 1), true), {}, p.Wire(Peer::Reply(req.Header, 1), true)};
  });
  auto r = GetAsyncCmdHandler().Handle(link.conn, Request(1004), 150);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Cannot receive the async packet: Timeout for receiving an async packet");
  EXPECT_EQ(proto::socket::queue::Size(), 0u);
}

// Device result codes give the whole wrapped chain, with the header printed
// by field name.
TEST_F(ExchangeTest, DeviceErrorsGiveThePacketErrorChain) {
  link = PlainLink(7);
  link.peer->Serve([](Peer& p, const SimplePacket& req) {
    auto reply = Peer::Reply(req.Header, 0xFD36);
    reply.Header.Flag = 0;
    reply.Header.Command = cmd::VL2_CMD_GET_CONFIG;
    return std::vector<Bytes>{p.Wire(reply, false)};
  });
  auto r = GetAsyncCmdHandler().Handle(link.conn, Request(7), 2000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Packet error: 64822: Async packet error: Packet error: VL_ERR_CANNOT_FIND_USER "
            "{StartCode:[123 123 60 60] Checksum:0 DeviceID:7 Flag:0 Version:0 SequenceNO:0 Index:0 TotalNo:1 "
            "PayloadSize:0 Code:64822 Command:VL2_CMD_GET_CONFIG Param1:0 Param2:0}");
}

TEST_F(ExchangeTest, ErrorInTheSecondFragmentCountsTheFirst) {
  link = PlainLink(1005);
  link.peer->Serve([](Peer& p, const SimplePacket& req) {
    return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, 0, Seq(10), true), true),
                              p.Wire(Peer::Reply(req.Header, 256), true)};
  });
  auto r = GetAsyncCmdHandler().HandleData(link.conn, Request(1005), 2000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with(
      "Cannot receive multiple async packets: Async packet error: 1 packets: Packet error: VL_ERR_NOT_SUPPORTED {"))
      << r.error().Text();
}

TEST_F(ExchangeTest, TimeoutOfHandleDataAndZeroTimeout) {
  link = PlainLink(1006);
  auto r = GetAsyncCmdHandler().HandleData(link.conn, Request(1006), 50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Cannot receive multiple async packets: Timeout for receiving async packets");
  // 0 ends the wait at once.
  auto start = std::chrono::steady_clock::now();
  auto r0 = GetAsyncCmdHandler().Handle(link.conn, Request(1006), 0);
  ASSERT_FALSE(r0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A reply that comes after its request gave up is dropped, quietly (the
// link's summary at info level, no warning or error); the link goes on and
// the next request gets its own reply. A reply under a number the gateway
// never gave out is the device's fault and is warned about. The device
// answers the first request only once the gateway has given up on it, and
// the second request goes out only once that late reply has been read and
// dropped, however slowly the machine runs.
TEST_F(ExchangeTest, LateReplyIsDroppedQuietlyAndTheNextRequestWorks) {
  LogCapture log;
  link = PlainLink(1007);
  std::atomic<int> n{0};
  std::promise<void> gaveUp;
  auto gaveUpF = gaveUp.get_future().share();
  link.peer->Serve([&n, gaveUpF](Peer& p, const SimplePacket& req) {
    if (n++ == 0) {
      gaveUpF.wait();
      return std::vector<Bytes>{p.Wire(Peer::Reply(req.Header, 0, Seq(4, 1)), true)};
    }
    // A stray number first, far from any the gateway gave out.
    auto stray = Peer::Reply(req.Header, 0, Seq(4, 5));
    stray.Header.SequenceNO = static_cast<std::uint16_t>(req.Header.SequenceNO + 30000);
    return std::vector<Bytes>{p.Wire(stray, true), p.Wire(Peer::Reply(req.Header, 0, Seq(4, 9)), true)};
  });
  auto r1 = GetAsyncCmdHandler().Handle(link.conn, Request(1007), 40);
  ASSERT_FALSE(r1);
  gaveUp.set_value();
  ASSERT_TRUE(Eventually(
      [&] { return log.Text().find("Dropped a reply that came after its call had ended") != std::string::npos; }, 30s));
  EXPECT_EQ(log.Text().find("[WARN]"), std::string::npos) << log.Text();
  auto r2 = GetAsyncCmdHandler().Handle(link.conn, Request(1007), 30000);
  ASSERT_TRUE(r2) << r2.error().Text();
  auto d = r2->Data();
  EXPECT_EQ(Bytes(d.begin(), d.end()), Seq(4, 9));
  EXPECT_TRUE(log.Contains("Packet is not in the command queue"));
  EXPECT_EQ(log.Text().find("No such command"), std::string::npos);
  EXPECT_FALSE(link.conn->IsClosed());
}

// Two requests on one link answered in reverse order each get their own
// reply; a repeated final reply is dropped.
TEST_F(ExchangeTest, RepliesMatchBySequenceNumber) {
  link = PlainLink(1008);
  auto& async = GetAsyncCmdHandler();
  auto a = async.Begin(link.conn, Request(1008), 3000);
  auto b = async.Begin(link.conn, Request(1008), 3000);
  auto ra = link.peer->ReadPacket();
  auto rb = link.peer->ReadPacket();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(rb->Header.SequenceNO, static_cast<std::uint16_t>(ra->Header.SequenceNO + 1));
  ASSERT_TRUE(link.peer->Send(Peer::Reply(rb->Header, 0, Seq(3, 20)), true));
  ASSERT_TRUE(link.peer->Send(Peer::Reply(rb->Header, 0, Seq(3, 90)), true));  // duplicate final
  ASSERT_TRUE(link.peer->Send(Peer::Reply(ra->Header, 0, Seq(3, 10)), true));
  auto gb = b.Wait();
  auto ga = a.Wait();
  ASSERT_TRUE(ga && gb);
  auto da = ga->Data();
  auto db = gb->Data();
  EXPECT_EQ(Bytes(da.begin(), da.end()), Seq(3, 10));
  EXPECT_EQ(Bytes(db.begin(), db.end()), Seq(3, 20));
}

// Sending on a link that is no longer in the table fails at once.
TEST_F(ExchangeTest, SendOnARemovedLink) {
  link = PlainLink(1009);
  proto::socket::connection::GetConnectionHandler().Delete(link.conn);
  auto r = GetAsyncCmdHandler().Handle(link.conn, Request(1009), 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Cannot send the sync packet: Cannot send the async packet: Cannot lock the non-existing connection");
}

// A few hundred exchanges at once on many links: every request gets its own
// reply and nothing is left waiting.
TEST_F(ExchangeTest, ManyConcurrentExchangesOnManyLinks) {
  constexpr int kLinks = 40;
  constexpr int kCallers = 16;
  constexpr int kPerCaller = 25;
  std::vector<Link> links;
  for (int i = 0; i < kLinks; ++i) {
    links.push_back(PlainLink(20000 + i, i % 2 ? 1024 : 0));
    links.back().peer->Serve([](Peer& p, const SimplePacket& req) {
      // Echo the request's payload and parameter back, in fragments of 300
      // bytes when it is long.
      auto d = req.Data();
      Bytes all(d.begin(), d.end());
      std::vector<Bytes> out;
      std::size_t off = 0;
      do {
        std::size_t n = std::min<std::size_t>(300, all.size() - off);
        bool more = off + n < all.size();
        auto r = Peer::Reply(req.Header, 0, Bytes(all.begin() + off, all.begin() + off + n), more);
        r.Header.Param1 = req.Header.Param1;
        out.push_back(p.Wire(r, true));
        off += n;
      } while (off < all.size());
      return out;
    });
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kPerCaller; ++i) {
        int li = (c * 7 + i * 3) % kLinks;
        std::uint32_t tag = static_cast<std::uint32_t>(c * 1000 + i);
        Bytes payload = Seq(1 + (tag % 1500), static_cast<std::uint8_t>(tag));
        auto req = SimplePacket::New(20000 + li, 0, cmd::VL2_CMD_GET_CONFIG, tag, 0, Payload(payload));
        auto r = GetAsyncCmdHandler().HandleData(links[li].conn, req, 5000);
        if (r && r->Packets.front().Header.Param1 == tag && r->Data == payload) ++ok;
        else if (!r) ADD_FAILURE() << r.error().Text();
        else ADD_FAILURE() << "mismatched reply: tag " << tag << " got " << r->Packets.front().Header.Param1 << " seq "
                           << r->Packets.front().Header.SequenceNO << " sizes " << payload.size() << "/"
                           << r->Data.size() << " packets " << r->Packets.size();
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kCallers * kPerCaller);
  EXPECT_EQ(proto::socket::queue::Size(), 0u);
  for (auto& l : links) {
    proto::socket::connection::GetConnectionHandler().Delete(l.conn);
    l.peer->Stop();
  }
}

}  // namespace
}  // namespace relvane::test
