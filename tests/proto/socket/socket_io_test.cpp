// Packet I/O on one link: numbering, division, encryption and the stream
// reader, checked on the bytes that cross a real loopback socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/proto/socket/link_peer.h"

#include "proto/packet/cmd/cmd.h"
#include "proto/packet/wire.h"
#include "proto/settings/settings.h"
#include "proto/socket/connection/connection.h"
#include "proto/socket/limits.h"
#include "proto/socket/tcp/tcp.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::packet::Payload;
using proto::socket::tcp::GetTCPHandler;
namespace cmd = proto::packet::cmd;

auto& Table() { return proto::socket::connection::GetConnectionHandler(); }

Bytes Filled(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

class SocketIO : public ::testing::Test {
 protected:
  void TearDown() override {
    if (link.conn) Table().Delete(link.conn);
    if (link.peer) link.peer->Stop();
  }
  Link link;
};

// The write path of both kinds of link: plain TCP (packets encrypted with
// the session cipher) and TLS. Idle links of either kind write a unit at
// once on their strand; the cases below hold them to the same order and
// failure behaviour as the asynchronous path.
class LinkWrites : public SocketIO, public ::testing::WithParamInterface<bool> {
 protected:
  bool TLS() const { return GetParam(); }
  Link Make(std::uint32_t id, std::uint32_t maxPacketSize = 0, int socketBuffers = 0) {
    return TLS() ? TLSLink(id, maxPacketSize, false, socketBuffers) : PlainLink(id, maxPacketSize, false, socketBuffers);
  }
};
INSTANTIATE_TEST_SUITE_P(Transports, LinkWrites, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

// Before the handshake record is stored a plain send goes out whole and in
// clear; afterwards it is divided to the device's maximum and every fragment
// is encrypted under the same number.
TEST_F(SocketIO, DivisionEncryptionAndNumbering) {
  link = Connect();
  auto key = Table().AddNotSecured(link.conn);
  ASSERT_TRUE(key);
  link.peer->cipher = *util::crypto::NewVelorinCrypto(*key);
  auto payload = std::make_shared<const Bytes>(Filled(2000));

  auto big = SimplePacket::New(5, 0, cmd::VL2_CMD_SET_CONFIG, 0, 0, Payload(payload));
  ASSERT_EQ(*GetTCPHandler().SendSyncPacket(link.conn, big), 0u);
  auto raw = link.peer->ReadRaw();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 36u + 2000u);
  EXPECT_EQ((*raw)[12], 0);  // flag: not encrypted

  proto::packet::VL2Handshake hs{};
  hs.MaxPacketSize = 1024;
  ASSERT_TRUE(Table().SetHandshake(link.conn, hs));
  ASSERT_EQ(*GetTCPHandler().SendSyncPacket(link.conn, big), 1u);
  std::size_t sizes[3] = {36 + 976, 36 + 976, 36 + 48};
  Bytes joined;
  for (int i = 0; i < 3; ++i) {
    auto p = link.peer->ReadPacket();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Header.IsEncrypted());
    EXPECT_EQ(p->Header.SequenceNO, 1);
    EXPECT_EQ(p->Header.Index, i);
    EXPECT_EQ(p->Header.HasMorePacket(), i < 2);
    EXPECT_EQ(36 + p->DummyPayload.size(), sizes[i]);
    auto d = p->Data();
    joined.insert(joined.end(), d.begin(), d.end());
  }
  EXPECT_EQ(joined, *payload);
  EXPECT_EQ(*payload, Filled(2000));  // the caller's bytes are untouched
  EXPECT_EQ(*Table().GetSeqNO(link.conn), 2u);

  // A response keeps its number and still advances the counter.
  ASSERT_TRUE(Table().SetSeqNO(link.conn, 12));
  auto resp = SimplePacket::New(5, 0, cmd::VL2_CMD_KEEP_ALIVE, 0, 0);
  resp.Header.SequenceNO = 7;
  ASSERT_TRUE(GetTCPHandler().SendRespPacket(link.conn, resp));
  auto r = link.peer->ReadPacket();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header.SequenceNO, 7);
  EXPECT_EQ(*Table().GetSeqNO(link.conn), 13u);
}

// Senders on several threads at once: consecutive numbers, nothing lost,
// and each packet's fragments reach the wire together.
TEST_P(LinkWrites, ConcurrentSendsDoNotInterleave) {
  link = Make(3001, 100);
  ASSERT_TRUE(link.conn);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  auto send = [&](std::uint32_t tag) {
    for (int i = 0; i < kPerThread; ++i) {
      auto p = SimplePacket::New(3001, 0, cmd::VL2_CMD_SET_CONFIG, tag, static_cast<std::uint32_t>(i),
                                 Payload(Filled(300)));
      ASSERT_TRUE(GetTCPHandler().SendSyncPacket(link.conn, p));
    }
  };
  std::vector<std::thread> senders;
  for (int t = 1; t <= kThreads; ++t) senders.emplace_back(send, t);
  std::uint16_t expect = 0;
  std::map<std::uint32_t, std::uint32_t> nextOfSender;
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    // 300 bytes in five fragments of one packet in a row.
    std::optional<std::uint32_t> tag;
    Bytes joined;
    int index = 0;
    for (bool more = true; more;) {
      auto p = link.peer->ReadPacket();
      ASSERT_TRUE(p);
      EXPECT_EQ(p->Header.SequenceNO, expect);
      EXPECT_EQ(p->Header.Index, index++);
      if (tag) {
        EXPECT_EQ(p->Header.Param1, *tag);
      } else {
        // Each sender's packets in the order it sent them.
        EXPECT_EQ(p->Header.Param2, nextOfSender[p->Header.Param1]++);
      }
      tag = p->Header.Param1;
      auto d = p->Data();
      joined.insert(joined.end(), d.begin(), d.end());
      more = p->Header.HasMorePacket();
    }
    EXPECT_EQ(index, 5);
    EXPECT_EQ(joined, Filled(300));
    ++expect;
  }
  for (auto& t : senders) t.join();
  for (std::uint32_t t = 1; t <= kThreads; ++t) EXPECT_EQ(nextOfSender[t], static_cast<std::uint32_t>(kPerThread));
}

TEST_F(SocketIO, ReaderKeepsBytesAndSkipsJunk) {
  link = Connect();
  auto key = Table().AddNotSecured(link.conn);
  link.peer->cipher = *util::crypto::NewVelorinCrypto(*key);
  auto& tcp = GetTCPHandler();

  // Two packets in one write, junk before the first: both come out, in turn.
  auto p1 = SimplePacket::New(1, 0, cmd::VL2_CMD_GET_CONFIG, 11, 0, Payload(Bytes{1, 2, 3, 4, 5}));
  auto p2 = SimplePacket::New(1, 0, cmd::VL2_CMD_GET_CONFIG, 22, 0);
  Bytes w{'{', '{', '<', 0, 9};
  auto w1 = link.peer->Wire(p1, true);
  auto w2 = link.peer->Wire(p2, false);
  EXPECT_EQ(w1.size(), 36u + 16u);  // an encrypted 5-byte payload takes a block
  w.insert(w.end(), w1.begin(), w1.end());
  w.insert(w.end(), w2.begin(), w2.end());
  ASSERT_TRUE(link.peer->Write(w));
  auto r1 = tcp.ReceivePacket(link.conn, 2000ms);
  ASSERT_TRUE(r1) << r1.error().Text();
  EXPECT_EQ(r1->Header.Param1, 11u);
  EXPECT_EQ(r1->DummyPayload.size(), 16u);
  EXPECT_EQ(Bytes(r1->Data().begin(), r1->Data().end()), (Bytes{1, 2, 3, 4, 5}));
  auto r2 = tcp.ReceivePacket(link.conn, 2000ms);
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(r2->Header.Param2, 0u);
  EXPECT_EQ(r2->Header.Param1, 22u);

  // A start code split over two writes, the header cut as well.
  auto w3 = link.peer->Wire(SimplePacket::New(1, 0, cmd::VL2_CMD_GET_CONFIG, 33, 0, Payload(Filled(40))), true);
  Bytes head{'a', 'b', '{', '{'};
  ASSERT_TRUE(link.peer->Write(head));
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    link.peer->Write(Bytes(w3.begin() + 2, w3.begin() + 30));
    std::this_thread::sleep_for(50ms);
    link.peer->Write(Bytes(w3.begin() + 30, w3.end()));
  });
  auto r3 = tcp.ReceivePacket(link.conn, 3000ms);
  later.join();
  ASSERT_TRUE(r3) << r3.error().Text();
  EXPECT_EQ(r3->Header.Param1, 33u);
  EXPECT_EQ(Bytes(r3->Data().begin(), r3->Data().end()), Filled(40));
}

// Encrypted payloads of every size come out decrypted whole and in order:
// small ones decrypted straight out of the read buffer, large ones partly
// copied from it and partly read into their own buffer, back to back in one
// write and in one byte-stream cut at odd places.
TEST_F(SocketIO, EncryptedPayloadsOfEverySizeDecryptWhole) {
  link = Connect();
  auto key = Table().AddNotSecured(link.conn);
  link.peer->cipher = *util::crypto::NewVelorinCrypto(*key);
  auto& tcp = GetTCPHandler();
  const std::size_t sizes[] = {1, 16, 17, 4048, 16400, 70001, 3};
  std::uint32_t n = 0;
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut into odd pieces" : "one write");
    Bytes all;
    std::vector<Bytes> want;
    for (std::size_t size : sizes) {
      Bytes plain = Filled(size);
      std::rotate(plain.begin(), plain.begin() + n % size, plain.end());
      auto w = link.peer->Wire(SimplePacket::New(1, 0, cmd::VL2_CMD_GET_LOG, ++n, 0, Payload(plain)), true);
      all.insert(all.end(), w.begin(), w.end());
      want.push_back(std::move(plain));
    }
    std::thread writer([&] {
      if (!cut) {
        link.peer->Write(all);
        return;
      }
      for (std::size_t at = 0, step = 1; at < all.size(); at += step, step = step * 3 % 9973 + 7) {
        link.peer->Write(Bytes(all.begin() + at, all.begin() + std::min(all.size(), at + step)));
      }
    });
    for (std::size_t i = 0; i < want.size(); ++i) {
      auto r = tcp.ReceivePacket(link.conn, 3000ms);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Header.Param1, i + 1 + (cut ? want.size() : 0));
      EXPECT_EQ(r->DummyPayload.size(), (want[i].size() + 15) / 16 * 16);
      EXPECT_EQ(Bytes(r->Data().begin(), r->Data().end()), want[i]) << "payload of " << want[i].size() << " bytes";
    }
    writer.join();
  }
}

TEST_F(SocketIO, ReceiveErrors) {
  link = Connect();
  ASSERT_TRUE(Table().Add(link.conn));
  auto& tcp = GetTCPHandler();
  auto silent = tcp.ReceivePacket(link.conn, 50ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "Cannot receive packet: Cannot find the start code: i/o timeout");

  // Part of a header, then silence.
  ASSERT_TRUE(link.peer->Write(Bytes{'{', '{', '<', '<', 0, 0}));
  auto cut = tcp.ReceivePacket(link.conn, 50ms);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "Cannot receive packet header: i/o timeout");

  // The rest arrives: the bytes read before the time-out were kept.
  auto rest = link.peer->Wire(SimplePacket::New(0, 0, cmd::VL2_CMD_GET_CONFIG, 44, 0, Payload(Filled(8))), false);
  ASSERT_TRUE(link.peer->Write(Bytes(rest.begin() + 6, rest.end() - 4)));
  auto partial = tcp.ReceivePacket(link.conn, 50ms);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().Text(), "Cannot receive payload: i/o timeout");
  ASSERT_TRUE(link.peer->Write(Bytes(rest.end() - 4, rest.end())));
  auto whole = tcp.ReceivePacket(link.conn, 2000ms);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->Header.Param1, 44u);

  // The device closes: the end of the stream.
  link.peer->Stop();
  auto eof = tcp.ReceivePacket(link.conn, 2000ms);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().Text(), "Cannot receive packet: Cannot find the start code: EOF");
}

// A header that announces more than the payload limit drops the link
// instead of allocating what it asks; sizes are reckoned in 64 bits, so an
// encrypted size that passes 4 GiB once rounded up to the cipher block is
// refused as well, not taken for an empty payload.
TEST_F(SocketIO, OversizedPayloadDropsTheLink) {
  struct Case {
    std::uint32_t size;
    bool encrypted;
    const char* announced;
  };
  for (const Case c : {Case{0xFFFFFFF0u, false, "4294967280"}, Case{(16u << 20) + 1, true, "16777232"},
                       Case{0xFFFFFFF1u, true, "4294967296"}, Case{0xFFFFFFFFu, true, "4294967296"}}) {
    SCOPED_TRACE(c.announced);
    link = Connect();
    auto key = Table().AddNotSecured(link.conn);
    ASSERT_TRUE(key);
    link.peer->cipher = *util::crypto::NewVelorinCrypto(*key);
    auto h = proto::packet::PacketHeader::Make(0, c.encrypted ? proto::packet::kFlagEncrypted : 0, 0, 0, 1, c.size, 0,
                                               cmd::VL2_CMD_GET_CONFIG, 0, 0);
    if (c.encrypted) {
      ASSERT_TRUE(h.EncryptTail(*link.peer->cipher));
    }
    auto bytes = h.Encode();
    // What follows would be taken for the next packet if the header passed.
    auto next = link.peer->Wire(SimplePacket::New(0, 0, cmd::VL2_CMD_GET_CONFIG, 7, 0), true);
    Bytes wire(bytes.begin(), bytes.end());
    wire.insert(wire.end(), next.begin(), next.end());
    ASSERT_TRUE(link.peer->Write(wire));
    auto r = GetTCPHandler().ReceivePacket(link.conn, 2000ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), fmt::format("Cannot receive payload: Payload of {} bytes exceeds the limit of {} bytes",
                                            c.announced, 16u << 20));
    EXPECT_TRUE(link.conn->IsClosed());
    Table().Delete(link.conn);
    link.peer->Stop();
  }
}

// Only a link the table knows is read: its cipher comes from there.
TEST_F(SocketIO, UnregisteredLinkIsNotRead) {
  link = Connect();
  ASSERT_TRUE(link.peer->Write(link.peer->Wire(SimplePacket::New(0, 0, cmd::VL2_CMD_GET_CONFIG, 1, 0), false)));
  auto r = GetTCPHandler().ReceivePacket(link.conn, 2000ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Cannot get cryptor: Cannot get cryptor: No connection");
  link.conn->Close();
  link.conn = nullptr;
}

// A unit larger than the socket takes at once is written partly right away
// and finished asynchronously from where that stopped; small units queued
// behind it follow it, whole and in order.
TEST_P(LinkWrites, SlowReaderGetsWholeUnitsInOrder) {
  link = Make(3003);
  ASSERT_TRUE(link.conn);
  auto big = std::make_shared<const Bytes>(Filled(6u << 20));
  std::thread sender([&] {
    ASSERT_EQ(*GetTCPHandler().SendSyncPacket(
                  link.conn, SimplePacket::New(3003, 0, cmd::VL2_CMD_SET_CONFIG, 1, 0, Payload(big))),
              0u);
  });
  // The big unit is numbered once its wire bytes are built; only then may
  // the small ones queue behind it.
  auto numbered = [&] { return link.conn->WithState([](const auto& s) { return s.seqNO; }) >= 1; };
  for (auto until = std::chrono::steady_clock::now() + 10s; !numbered() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(numbered());
  std::this_thread::sleep_for(200ms);  // the socket's buffers fill up meanwhile
  std::thread smalls([&] {
    for (std::uint32_t i = 2; i <= 4; ++i) {
      ASSERT_TRUE(GetTCPHandler().SendSyncPacket(
          link.conn, SimplePacket::New(3003, 0, cmd::VL2_CMD_SET_CONFIG, i, 0, Payload(Filled(100)))));
    }
  });
  auto first = link.peer->ReadPacket(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Header.Param1, 1u);
  EXPECT_TRUE(std::ranges::equal(first->Data(), *big));
  for (std::uint32_t i = 2; i <= 4; ++i) {
    auto p = link.peer->ReadPacket();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Header.Param1, i);
    EXPECT_EQ(p->Header.SequenceNO, i - 1);
    EXPECT_TRUE(std::ranges::equal(p->Data(), Filled(100)));
  }
  sender.join();
  smalls.join();
}

// What a link writes, made a piece at a time as its writer reaches it, is
// byte for byte what the packet divided, numbered and encrypted whole gives:
// for every division, small and large packets back to back, through socket
// buffers held small so that the writer waits for the device again and
// again, the device reading in small steps.
TEST_P(LinkWrites, WritesByteForByteWhatTheWholePacketGives) {
  for (const std::uint32_t max : {0u, 4096u, 100u}) {
    SCOPED_TRACE(max);
    link = Make(3010 + max, max, 16 * 1024);
    ASSERT_TRUE(link.conn);
    const auto cipher = Table().GetCryptor(link.conn);
    ASSERT_TRUE(cipher);
    Bytes want;
    std::vector<std::promise<util::err::Status>> sent(5);
    std::size_t i = 0;
    for (const std::size_t size : {std::size_t{0}, std::size_t{17}, std::size_t{4000}, (std::size_t{1} << 20) + 5,
                                   std::size_t{33}}) {
      auto p = SimplePacket::New(3010 + max, 0, cmd::VL2_CMD_SET_CONFIG, static_cast<std::uint32_t>(i), 0,
                                 Payload(Filled(size + i)));
      std::uint16_t seq = 0;
      ASSERT_TRUE(link.conn->Send(
          p, Conn::SendKind::Sync, [&seq](std::uint16_t n) { seq = n; },
          [&sent, i](util::err::Status st, std::uint16_t) { sent[i].set_value(std::move(st)); }));
      // A TLS link's records carry the bytes in clear inside the stream.
      const auto* c = TLS() ? nullptr : cipher->get();
      auto frags = p.Divide(max);
      ASSERT_TRUE(frags);
      for (const auto& f : *frags) {
        Bytes w;
        ASSERT_TRUE(f.AppendWire(w, c));
        proto::packet::SetSequenceNO(std::span(w).first<proto::packet::kHeaderSize>(), seq);
        want.insert(want.end(), w.begin(), w.end());
      }
      ++i;
    }
    std::this_thread::sleep_for(100ms);  // the socket buffers fill meanwhile
    Bytes got(want.size());
    for (std::size_t at = 0; at < got.size();) {
      const std::size_t n = std::min<std::size_t>(got.size() - at, 1000 + at % 3000);
      ASSERT_TRUE(link.peer->ReadExact(got.data() + at, n, 5s)) << at << " of " << got.size();
      at += n;
    }
    EXPECT_TRUE(got == want) << "first difference at "
                             << (std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin()) << " of "
                             << got.size();
    for (auto& s : sent) EXPECT_TRUE(s.get_future().get());
    EXPECT_EQ(link.conn->QueuedRequests(), 0u);
    EXPECT_EQ(link.conn->HeldRequestBytes(), 0u);
    Table().Delete(link.conn);
    link.peer->Stop();
  }
}

// One packet queued on many links that do not read: every link shares the
// one payload, none holds a copy of it, and each holds of its own at most
// the piece it is writing (a TLS link the records of 16 KiB, a plain link
// nothing: what its socket did not take is made again). Letting the links
// go lets the payload go. With devices that announce no splitting (one
// fragment of the whole payload) and with devices that split small.
TEST_P(LinkWrites, APacketToManyLinksIsHeldOnce) {
  constexpr std::size_t kLinks = 12;
  constexpr std::size_t kPayload = 4 << 20;
  constexpr std::size_t kTLSPiece = 16 * 1024 + 1024;  // with the records' framing
  for (const std::uint32_t max : {0u, 4096u}) {
    SCOPED_TRACE(max);
    auto bytes = std::make_shared<const Bytes>(Filled(kPayload));
    std::weak_ptr<const Bytes> payload = bytes;
    std::vector<Link> links;
    std::vector<std::promise<util::err::Status>> ends(kLinks);
    {
      const auto p = SimplePacket::New(3100, 0, cmd::VL2_CMD_UPDATE_FIRMWARE, 0, 0, Payload(std::move(bytes)));
      for (std::size_t i = 0; i < kLinks; ++i) {
        links.push_back(Make(static_cast<std::uint32_t>(3100 + i), max, 16 * 1024));
        ASSERT_TRUE(links.back().conn);
        ASSERT_TRUE(links.back().conn->Send(p, Conn::SendKind::Sync, nullptr,
                                            [&ends, i](util::err::Status st, std::uint16_t) {
                                              ends[i].set_value(std::move(st));
                                            }));
      }
      // Every link has begun and stalled: its socket is full.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(payload.use_count(), static_cast<long>(kLinks + 1)) << "a link holds a payload of its own";
    }
    EXPECT_EQ(payload.use_count(), static_cast<long>(kLinks));
    for (const auto& l : links) {
      EXPECT_EQ(l.conn->QueuedRequests(), 1u);
      if (TLS()) {
        EXPECT_GT(l.conn->HeldRequestBytes(), 0u);
        EXPECT_LE(l.conn->HeldRequestBytes(), kTLSPiece);
      } else {
        EXPECT_EQ(l.conn->HeldRequestBytes(), 0u);
      }
    }
    // Half the devices read their copy whole; the others' links close.
    for (std::size_t i = 0; i < kLinks; ++i) {
      if (i % 2 == 0) {
        auto got = links[i].peer->ReadRequest(10s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Data().size(), kPayload);
        EXPECT_TRUE(std::ranges::equal(got->Data(), Filled(kPayload)));
        EXPECT_TRUE(ends[i].get_future().get());
      } else {
        Table().Delete(links[i].conn);
        links[i].conn->Close();
        EXPECT_FALSE(ends[i].get_future().get());
      }
      EXPECT_EQ(links[i].conn->QueuedRequests(), 0u);
      EXPECT_EQ(links[i].conn->HeldRequestBytes(), 0u);
    }
    EXPECT_TRUE(payload.expired());
    for (auto& l : links) {
      Table().Delete(l.conn);
      l.peer->Stop();
    }
  }
}

// A device that reset the link: the send fails with the socket's own error,
// and so does the next one (a TLS link keeps the first error it met).
TEST_P(LinkWrites, SendsToAResetPeerFail) {
  link = Make(3004);
  ASSERT_TRUE(link.conn);
  link.peer->sock.set_option(asio::socket_base::linger(true, 0));
  link.peer->sock.close();
  std::this_thread::sleep_for(100ms);
  auto send = [&] {
    return GetTCPHandler().SendSyncPacket(link.conn, SimplePacket::New(3004, 0, cmd::VL2_CMD_SET_CONFIG, 0, 0));
  };
  auto first = send();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "Cannot send the sync packet: Connection reset by peer");
  auto second = send();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(),
            TLS() ? "Cannot send the sync packet: Connection reset by peer" : "Cannot send the sync packet: Broken pipe");
}

// A device that stops reading cannot stall its link for ever: the write
// deadline drops the link and the send fails, whether the unit that meets
// the full socket went out at once (small ones) or piece by piece.
TEST_P(LinkWrites, StalledWriterHitsTheDeadline) {
  for (std::size_t size : {std::size_t{8} << 20, std::size_t{16} << 10}) {
    SCOPED_TRACE(size);
    auto& limits = proto::socket::GetLinkLimits();
    auto saved = limits.WriteDeadlineFloor;
    limits.WriteDeadlineFloor = 200ms;
    auto savedCmd = proto::settings::GetTimeoutConfig().CmdTimeout;
    proto::settings::GetTimeoutConfig().CmdTimeout = 0;
    link = Make(3002);
    ASSERT_TRUE(link.conn);
    auto big = std::make_shared<const Bytes>(Filled(size));
    util::err::Status last = util::err::Ok();
    // Far more than the socket buffers of both ends hold.
    for (std::size_t sent = 0; sent < (std::size_t{256} << 20) && last; sent += size) {
      auto r = GetTCPHandler().SendSyncPacket(link.conn,
                                             SimplePacket::New(3002, 0, cmd::VL2_CMD_SET_CONFIG, 0, 0, Payload(big)));
      if (!r) last = util::err::Fail(r.error());
    }
    const bool closed = link.conn->IsClosed();
    // The link first, until it is gone: its I/O threads read the settings
    // put back below.
    CloseLink(link);
    limits.WriteDeadlineFloor = saved;
    proto::settings::GetTimeoutConfig().CmdTimeout = savedCmd;
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().Text(), "Cannot send the sync packet: i/o timeout");
    EXPECT_TRUE(closed);
  }
}

// A device that reads nothing while a deep backlog builds up: once it
// reads, the units arrive whole and in order; when the link closes instead,
// every queued unit fails, one after the other rather than each inside the
// last one's completion (which overflowed the I/O thread's stack).
TEST_P(LinkWrites, DeepBacklogDrainsInOrderAndFailsFlat) {
  constexpr int kUnits = 50000;
  util::log::SetLogLevel(2);  // a few lines per unit otherwise
  // The backlog drains as fast as this side reads it, which a loaded machine
  // makes slow: no write deadline of the link may cut that short here.
  auto& limits = proto::socket::GetLinkLimits();
  const auto savedFloor = limits.WriteDeadlineFloor;
  limits.WriteDeadlineFloor = 600s;
  for (bool drain : {true, false}) {
    SCOPED_TRACE(drain ? "drained" : "closed");
    link = Make(drain ? 3005 : 3006);
    ASSERT_TRUE(link.conn);
    // Closed: far more than the kernel's socket buffers hold, so most units
    // are still queued when the link goes.
    const std::size_t payload = drain ? 64 : 1024;
    std::atomic<int> ok{0}, failed{0};
    std::mutex mu;
    std::string lastError;
    for (int i = 0; i < kUnits; ++i) {
      auto p = SimplePacket::New(3005, 0, cmd::VL2_CMD_SET_CONFIG, static_cast<std::uint32_t>(i), 0,
                                 Payload(Filled(payload)));
      ASSERT_TRUE(GetTCPHandler().QueueSyncPacket(link.conn, p, [&](util::err::Status st) {
        if (st) {
          ++ok;
          return;
        }
        std::lock_guard lock(mu);
        ++failed;
        lastError = st.error().Text();
      }));
    }
    if (drain) {
      for (int i = 0; i < kUnits; ++i) {
        auto p = link.peer->ReadPacket(60s);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->Header.Param1, static_cast<std::uint32_t>(i));
        ASSERT_EQ(p->Header.SequenceNO, static_cast<std::uint16_t>(i));
      }
      EXPECT_TRUE(Eventually([&] { return ok == kUnits; }, 120s));
    } else {
      Table().Delete(link.conn);
      EXPECT_TRUE(Eventually([&] { return ok + failed == kUnits; }, 120s));
      EXPECT_GT(failed, 0);
      // (The write deadline may have closed the link first: the unit in
      // flight then fails with "i/o timeout", the queued ones as here.)
      std::lock_guard lock(mu);
      EXPECT_EQ(lastError, "Cannot send the sync packet: use of closed network connection");
    }
    Table().Delete(link.conn);
    link.peer->Stop();
  }
  limits.WriteDeadlineFloor = savedFloor;
  util::log::SetLogLevel(6);
}

// The connection table never waits for a send: a sender held up under its
// link's send lock (here in the numbering callback) leaves the table's
// readers and writers of that link free.
TEST_F(SocketIO, TableIsNotHeldUpBySends) {
  link = PlainLink(3007, 0, false);
  std::promise<void> release;
  std::promise<void> inside;
  std::thread sender([&] {
    (void)link.conn->Send(
        SimplePacket::New(3007, 0, cmd::VL2_CMD_SET_CONFIG, 0, 0), Conn::SendKind::Sync,
        [&](std::uint16_t) {
          inside.set_value();
          release.get_future().wait();
        },
        nullptr);
  });
  inside.get_future().wait();
  auto table = std::async(std::launch::async, [&] {
    auto ids = Table().GetDeviceIDList();
    auto seq = Table().GetSeqNO(link.conn);
    auto set = Table().SetSeqNO(link.conn, 40);
    return !ids.empty() && seq.has_value() && set.has_value();
  });
  auto status = table.wait_for(10s);
  release.set_value();
  sender.join();
  ASSERT_EQ(status, std::future_status::ready) << "the table waited for the send";
  EXPECT_TRUE(table.get());
}

}  // namespace
}  // namespace relvane::test
