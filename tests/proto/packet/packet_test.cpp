#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "proto/packet/cmd/cmd.h"
#include "proto/packet/packet.h"
#include "tests/support/record_golden.h"
#include "util/crypto/crypto.h"

namespace relvane::proto::packet {
namespace {

using util::conv::Bytes;

Bytes Seq(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

std::shared_ptr<util::crypto::VelorinCrypto> Cipher() {
  auto c = util::crypto::NewVelorinCrypto(Seq(32, 0x21));
  EXPECT_TRUE(c);
  return *c;
}

PacketHeader Header() {
  return PacketHeader::Make(0x11223344, kFlagResponse, 0x5566, 2, 3, 0x0A0B0C0D, 0xFD36, cmd::VL2_CMD_GET_CONFIG,
                            0x01020304, 1);
}

const std::vector<test::Golden<HeaderRecords>> kGolden{
    // Start code, checksum, device, flag and version, sequence, index and
    // total, payload size, code, command 0x0101, param1, param2.
    {"packet header", Header(),
     "7b7b3c3c | 00000000 | 44332211 | 02 00 | 6655 | 0200 0300 | 0d0c0b0a | 36fd | 0101 | 04030201 | 01000000"},
    {"payload header", PayloadHeader{0x00010002, 0x30}, "02000100 30000000"},
};

TEST(PacketHeader, Golden) { test::CheckGolden(kGolden); }

TEST(PacketHeader, WireBytesAndRoundTrip) {
  const auto h = Header();
  const Bytes want = test::Hex(kGolden[0].hex);
  auto enc = h.Encode();
  EXPECT_EQ(Bytes(enc.begin(), enc.end()), want);
  EXPECT_EQ(PacketHeader::Decode(enc), h);
  Bytes appended{9};
  h.AppendTo(appended);
  EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), want);

  auto parsed = PacketHeader::Parse(Bytes(want.begin(), want.begin() + 35));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Text(), "unexpected EOF");
  EXPECT_EQ(PacketHeader::Parse(Bytes{}).error().Text(), "EOF");
}

// A packet is numbered after it was encoded (and encrypted): setting the
// number in place must give exactly the bytes of the header encoded with that
// number, touch nothing before or after it, and leave an encrypted packet
// readable with the same key.
TEST(PacketHeader, SetSequenceNOInAnEncodedPacket) {
  auto cipher = Cipher();
  const auto payload = Seq(21, 0x40);
  for (std::uint16_t seq : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{0x00FF}, std::uint16_t{0x0100},
                            std::uint16_t{0x5566}, std::uint16_t{0xABCD}, std::uint16_t{0xFFFF}}) {
    SCOPED_TRACE(seq);
    auto want = Header();
    want.SequenceNO = seq;
    const auto wantBytes = want.Encode();

    // A header between other bytes, as in a batch of packets written at once.
    const Bytes before(5, 0xEE), after(7, 0xDD);
    Bytes buf = before;
    Header().AppendTo(buf);
    buf.insert(buf.end(), after.begin(), after.end());
    SetSequenceNO(std::span(buf).subspan(before.size()).first<kHeaderSize>(), seq);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), before);
    EXPECT_EQ(Bytes(buf.begin() + 5, buf.begin() + 5 + kHeaderSize), Bytes(wantBytes.begin(), wantBytes.end()));
    EXPECT_EQ(Bytes(buf.end() - 7, buf.end()), after);

    // An encrypted packet: only the number changes, and it still decrypts.
    auto p = SimplePacket::New(77, 0, cmd::VL2_CMD_SET_CONFIG, 1, 2, payload);
    p.Header.SequenceNO = 9;
    Bytes wire;
    ASSERT_TRUE(p.AppendWire(wire, cipher.get()));
    const Bytes sealed = wire;
    SetSequenceNO(std::span(wire).first<kHeaderSize>(), seq);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < wire.size(); ++i) changed += wire[i] != sealed[i] ? 1 : 0;
    EXPECT_LE(changed, 2u);
    SimplePacket in;
    ASSERT_TRUE(in.Unmarshall(wire));
    in.DecryptHeader(*cipher);
    in.DecryptPayload(*cipher);
    EXPECT_EQ(in.Header.SequenceNO, seq);
    EXPECT_EQ(in.Header.Command, cmd::VL2_CMD_SET_CONFIG);
    EXPECT_EQ(in.Header.PayloadSize, payload.size());
    EXPECT_EQ(Bytes(in.Data().begin(), in.Data().end()), payload);
  }
}

TEST(PacketHeader, FlagsAndAlignedSize) {
  struct Case {
    std::uint8_t flag;
    std::uint32_t size;
    std::uint16_t code;
    bool enc, resp, more, ack;
    std::uint32_t aligned;
  };
  const Case cases[] = {
      {0x00, 5, 0, false, false, false, false, 5},    {0x01, 5, 1, true, false, false, true, 16},
      {0x01, 32, 0, true, false, false, false, 32},   {0x06, 17, 2, false, true, true, false, 17},
      {0x07, 17, 0, true, true, true, false, 32},     {0x01, 0, 0, true, false, false, false, 0},
  };
  for (const auto& c : cases) {
    auto h = PacketHeader::Make(1, c.flag, 0, 0, 1, c.size, c.code, cmd::VL2_CMD_KEEP_ALIVE, 0, 0);
    SCOPED_TRACE(fmt::format("{:+}", h));
    EXPECT_EQ(h.IsEncrypted(), c.enc);
    EXPECT_EQ(h.IsResponse(), c.resp);
    EXPECT_EQ(h.HasMorePacket(), c.more);
    EXPECT_EQ(h.IsAck(), c.ack);
    EXPECT_EQ(h.AlignedPaylodaSize(), c.aligned);
  }
}

TEST(PacketHeader, PrintedForms) {
  auto h = PacketHeader::Make(7, 0, 12, 0, 1, 0, 0xFD36, cmd::VL2_CMD_GET_CONFIG, 0, 0);
  EXPECT_EQ(fmt::format("{:+}", h),
            "{StartCode:[123 123 60 60] Checksum:0 DeviceID:7 Flag:0 Version:0 SequenceNO:12 Index:0 TotalNo:1 "
            "PayloadSize:0 Code:64822 Command:VL2_CMD_GET_CONFIG Param1:0 Param2:0}");
  EXPECT_EQ(fmt::format("{}", h), "{[123 123 60 60] 0 7 0 0 12 0 1 0 64822 VL2_CMD_GET_CONFIG 0 0}");
  h.Command = static_cast<cmd::Command>(0x2013);
  h.Flag = 5;
  h.Param2 = 4294967295u;
  EXPECT_EQ(fmt::format("{}", h), "{[123 123 60 60] 0 7 5 0 12 0 1 0 64822 Command(8211) 0 4294967295}");

  EXPECT_EQ(fmt::format("{:+}", PayloadHeader{3, 9}), "{Mask:3 Size:9}");
}

TEST(PayloadHeader, ShortInput) {
  EXPECT_EQ(util::record::Decode<PayloadHeader>(Bytes{1, 2, 3}).error().Text(), "unexpected EOF");
}

TEST(SimplePacket, NewFillsTheBuilderDefaults) {
  auto p = SimplePacket::New(9, 4, cmd::VL2_CMD_GET_USER, 1, 2, Bytes{1, 2, 3});
  EXPECT_EQ(p.Header, PacketHeader::Make(9, 0, 0, 0, 1, 3, 4, cmd::VL2_CMD_GET_USER, 1, 2));
  Bytes wire;
  ASSERT_TRUE(p.Marshall(wire));
  ASSERT_EQ(wire.size(), 39u);
  EXPECT_EQ(Bytes(wire.begin() + 36, wire.end()), (Bytes{1, 2, 3}));
}

TEST(SimplePacket, DivideSplits) {
  struct Case {
    std::uint32_t max;
    std::size_t length;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {0, 5000, {5000}},                // no limit
      {1024, 988, {988}},               // exactly fits
      {1024, 2000, {976, 976, 48}},     // 1024-36 rounded down to 976
      {1024, 1952, {976, 976}},         // exact multiple: last fragment full, no "more" bit
      {1024, 980, {980}},               // fits unpadded, even though padding would exceed
      {52, 40, {16, 16, 8}},            // the smallest maximum that can split
      {100, 65, {64, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("max {} length {}", c.max, c.length));
    auto buf = std::make_shared<const Bytes>(Seq(c.length));
    auto p = SimplePacket::New(5, 0, cmd::VL2_CMD_SET_USER, 7, 8, Payload(buf));
    p.Header.SequenceNO = 42;
    p.Header.TotalNo = 1;
    p.Header.Flag = kFlagResponse;
    auto frags = p.Divide(c.max);
    ASSERT_TRUE(frags);
    ASSERT_EQ(frags->size(), c.sizes.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < frags->size(); ++i) {
      const auto& f = (*frags)[i];
      const bool last = i + 1 == frags->size();
      EXPECT_EQ(f.DummyPayload.size(), c.sizes[i]);
      EXPECT_EQ(f.Header.Index, c.sizes.size() == 1 ? 0 : i);
      if (c.sizes.size() > 1) {
        EXPECT_EQ(f.Header.PayloadSize, c.sizes[i]);
        EXPECT_EQ(f.Header.HasMorePacket(), !last);
      }
      EXPECT_TRUE(f.Header.IsResponse()) << "other flag bits are kept";
      EXPECT_EQ(f.Header.SequenceNO, 42);
      EXPECT_EQ(f.Header.TotalNo, 1);
      EXPECT_EQ(f.Header.Command, cmd::VL2_CMD_SET_USER);
      EXPECT_EQ(f.Header.Param1, 7u);
      EXPECT_EQ(f.Header.Param2, 8u);
      // A view into the parent's buffer, no copy.
      EXPECT_EQ(f.DummyPayload.Buffer().get(), buf.get());
      EXPECT_EQ(f.DummyPayload.Offset(), offset);
      offset += c.sizes[i];
    }
    EXPECT_EQ(offset, c.length);
  }
}

TEST(SimplePacket, DivideRefusesAMaximumTooSmallToSplit) {
  auto p = SimplePacket::New(5, 0, cmd::VL2_CMD_SET_USER, 0, 0, Seq(100));
  for (std::uint32_t max : {1u, 36u, 51u}) {
    auto r = p.Divide(max);
    ASSERT_FALSE(r) << max;
    EXPECT_EQ(r.error().Text(), fmt::format("Cannot divide the packet: the maximum packet size {} is below 52", max));
  }
  // A small maximum is no problem while nothing needs splitting.
  auto small = SimplePacket::New(5, 0, cmd::VL2_CMD_SET_USER, 0, 0, Seq(4));
  auto r = small.Divide(40);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
}

TEST(SimplePacket, EncryptKeepsTheClearPartAndNeverTouchesTheCallersBytes) {
  auto cipher = Cipher();
  const Bytes original{10, 20, 30, 40, 50};
  auto shared = std::make_shared<const Bytes>(original);
  auto p = SimplePacket::New(77, 0, cmd::VL2_CMD_SET_CONFIG, 1, 2, Payload(shared));
  p.Header.SequenceNO = 3;
  auto plainHeader = p.Header.Encode();

  auto copy = p;  // another device's packet over the same bytes
  ASSERT_TRUE(p.Encrypt(*cipher));
  EXPECT_TRUE(p.IsEncrypted());
  EXPECT_EQ(p.Header.PayloadSize == 5, false) << "the tail fields now hold cipher text";
  EXPECT_EQ(*shared, original);
  EXPECT_EQ(copy.DummyPayload.ToBytes(), original);
  EXPECT_EQ(copy.Header.Flag, 0);

  Bytes wire;
  ASSERT_TRUE(p.Marshall(wire));
  ASSERT_EQ(wire.size(), 36u + 16u);
  plainHeader[12] |= kFlagEncrypted;
  EXPECT_TRUE(std::equal(wire.begin(), wire.begin() + 20, plainHeader.begin())) << "bytes 0..19 travel in clear";

  // The receiving side: parse, decrypt header, then the payload.
  SimplePacket in;
  ASSERT_TRUE(in.Unmarshall(wire));
  in.DecryptHeader(*cipher);
  EXPECT_EQ(in.Header.PayloadSize, 5u);
  EXPECT_EQ(in.Header.AlignedPaylodaSize(), 16u);
  EXPECT_EQ(in.Header.Command, cmd::VL2_CMD_SET_CONFIG);
  EXPECT_EQ(in.Header.Param2, 2u);
  in.DecryptPayload(*cipher);
  EXPECT_EQ(Bytes(in.Data().begin(), in.Data().end()), original);
  EXPECT_EQ(in.DummyPayload.size(), 16u) << "padding is kept";
}

TEST(SimplePacket, AppendWireEqualsEncryptThenMarshall) {
  auto cipher = Cipher();
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 976u, 2000u}) {
    SCOPED_TRACE(n);
    auto p = SimplePacket::New(1234, 3, cmd::VL2_CMD_SET_USER, 5, 6, Seq(n, 9));
    auto frags = p.Divide(1024);
    ASSERT_TRUE(frags);
    Bytes fast, slow;
    for (auto f : *frags) {
      ASSERT_TRUE(f.AppendWire(fast, cipher.get()));
      ASSERT_TRUE(f.Encrypt(*cipher));
      ASSERT_TRUE(f.Marshall(slow));
    }
    EXPECT_EQ(fast, slow);
    Bytes plainFast, plainSlow;
    ASSERT_TRUE(p.AppendWire(plainFast, nullptr));
    ASSERT_TRUE(p.Marshall(plainSlow));
    EXPECT_EQ(plainFast, plainSlow);
    EXPECT_EQ(plainFast.size(), p.WireSize(false));
  }
}

TEST(SimplePacket, DecryptOfASharedPayloadCopiesFirst) {
  auto cipher = Cipher();
  auto shared = std::make_shared<const Bytes>(Seq(32));
  auto p = SimplePacket(PacketHeader::Make(1, kFlagEncrypted, 0, 0, 1, 32, 0, cmd::VL2_CMD_GET_LOG, 0, 0),
                        Payload(shared));
  p.DecryptPayload(*cipher);
  EXPECT_EQ(*shared, Seq(32));
  EXPECT_NE(p.DummyPayload.ToBytes(), Seq(32));
}

// A payload made from a PayloadBuffer takes its bytes over: decryption
// writes into them while this payload alone holds them, and copies first
// once a slice shares them, so the slice keeps what it saw.
TEST(Payload, TakesOverAPayloadBuffer) {
  auto cipher = Cipher();
  Bytes plain = Seq(48, 5);
  Bytes enc(48);
  ASSERT_TRUE(cipher->Encrypt(enc, plain));

  PayloadBuffer buf(enc.size());
  ASSERT_EQ(buf.size(), 48u);
  std::copy(enc.begin(), enc.end(), buf.data());
  const std::uint8_t* raw = buf.data();
  auto p = SimplePacket(PacketHeader::Make(1, kFlagEncrypted, 0, 0, 1, 48, 0, cmd::VL2_CMD_GET_LOG, 0, 0),
                        Payload(std::move(buf)));
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(buf.data(), nullptr);
  EXPECT_EQ(p.DummyPayload.data(), raw);
  p.DecryptPayload(*cipher);
  EXPECT_EQ(p.DummyPayload.data(), raw) << "an unshared buffer is decrypted in place";
  EXPECT_EQ(p.DummyPayload.ToBytes(), plain);

  Payload view = p.DummyPayload.Slice(16, 8);
  auto w = p.DummyPayload.MutableSpan();
  EXPECT_NE(w.data(), raw) << "a shared buffer is copied before a write";
  std::fill(w.begin(), w.end(), 0);
  EXPECT_EQ(view.ToBytes(), Bytes(plain.begin() + 16, plain.begin() + 24));

  // Moves hand the bytes on; an empty buffer gives an empty payload.
  PayloadBuffer a(16);
  PayloadBuffer b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), 16u);
  a = std::move(b);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_TRUE(b.empty());
  Payload none{PayloadBuffer(0)};
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.Span().empty());
  EXPECT_TRUE(none.MutableSpan().empty());
}

// A payload that views bytes another object owns (a decoded request whose
// field holds an image) holds that object: every packet, copy and fragment
// made from it shares it, so the bytes stay valid after the maker has let
// go, for as long as anything (a link's queued request) still holds one of
// them, and are freed with the last. Writing copies first; with no owner
// the bytes are copied at once.
TEST(Payload, AViewHoldsTheOwnerOfItsBytes) {
  struct Request {
    Bytes image = Seq(200, 3);
  };
  auto owner = std::make_shared<const Request>();
  const std::weak_ptr<const Request> alive = owner;
  const std::uint8_t* bytes = owner->image.data();

  auto request = SimplePacket::New(0, 0, cmd::VL2_CMD_UPDATE_FIRMWARE, 200, 0, Payload(owner, owner->image));
  EXPECT_EQ(request.DummyPayload.data(), bytes) << "viewed, not copied";
  EXPECT_EQ(request.DummyPayload.Buffer().get(), owner.get());
  std::vector<SimplePacket> queued;
  for (std::uint32_t id : {1u, 2u, 3u}) {
    SimplePacket p = request;
    p.SetDeviceID(id);
    queued.push_back(std::move(p));
  }
  auto fragments = queued[0].Divide(36 + 64);
  ASSERT_TRUE(fragments);
  ASSERT_EQ(fragments->size(), 4u);
  owner.reset();
  request = SimplePacket();

  EXPECT_FALSE(alive.expired()) << "the packets hold the request";
  for (const auto& p : queued) {
    EXPECT_EQ(p.DummyPayload.data(), bytes);
    EXPECT_EQ(p.DummyPayload.ToBytes(), Seq(200, 3));
  }
  EXPECT_EQ((*fragments)[3].DummyPayload.data(), bytes + 192);
  EXPECT_EQ((*fragments)[3].DummyPayload.Buffer().get(), static_cast<const void*>(alive.lock().get()));

  // A write never reaches the owner's bytes.
  auto w = queued[2].DummyPayload.MutableSpan();
  EXPECT_NE(w.data(), bytes);
  std::fill(w.begin(), w.end(), 0);
  EXPECT_EQ(queued[1].DummyPayload.ToBytes(), Seq(200, 3));

  queued.clear();
  EXPECT_FALSE(alive.expired()) << "a fragment still holds it";
  fragments->clear();
  EXPECT_TRUE(alive.expired()) << "freed with the last packet";

  Bytes loose = Seq(16);
  Payload copied(nullptr, loose);
  EXPECT_NE(copied.data(), loose.data()) << "bytes nobody keeps are copied";
  EXPECT_EQ(copied.ToBytes(), loose);
  EXPECT_NE(copied.Buffer(), nullptr);
  EXPECT_TRUE(Payload(std::make_shared<int>(1), util::conv::ByteSpan()).empty());
}

// A payload joined from parts reads as their bytes one after the other:
// each part shared as it is (a view keeps its owner), empty parts left out,
// a joined part giving its own parts. Copies, slices, comparisons and
// copies out read it part by part; only a demand for one span makes its
// bytes whole, once for every holder, however many threads ask at once.
TEST(Payload, AJoinedPayloadIsItsPartsOneAfterTheOther) {
  struct Request {
    Bytes a = Seq(100, 1);
    Bytes b = Seq(40, 150);
  };
  auto owner = std::make_shared<const Request>();
  const std::weak_ptr<const Request> alive = owner;
  const Payload header(Bytes{0xAA, 0xBB, 0xCC});
  Payload joined = [&] {
    const Payload a(owner, owner->a);
    const Payload b(owner, owner->b);
    const Payload inner = Payload::Join({Payload(Bytes{1, 2}), b, Payload(Bytes{3})});
    // inner.Slice(1, 41): {2}, b whole.
    return Payload::Join({header, a, Payload(), Payload(Bytes{}), inner.Slice(1, 41), Payload(Bytes(5, 9))});
  }();

  Bytes want{0xAA, 0xBB, 0xCC};
  want.insert(want.end(), owner->a.begin(), owner->a.end());
  want.push_back(2);
  want.insert(want.end(), owner->b.begin(), owner->b.end());
  want.insert(want.end(), 5, 9);
  ASSERT_TRUE(joined.Joined());
  ASSERT_EQ(joined.size(), want.size());
  const auto parts = joined.Parts();
  ASSERT_EQ(parts.size(), 5u) << "empty parts are left out, a joined part gives its own";
  EXPECT_EQ(parts[0].data(), header.data());
  EXPECT_EQ(parts[1].data(), owner->a.data()) << "a part is shared, not copied";
  EXPECT_EQ(parts[1].Buffer().get(), static_cast<const void*>(owner.get()));
  EXPECT_EQ(parts[2].size(), 1u);
  EXPECT_EQ(parts[3].data(), owner->b.data());
  EXPECT_FALSE(parts[3].Joined());

  struct Range {
    std::size_t offset, length;
  };
  for (const Range r : {Range{0, 3}, Range{0, 4}, Range{2, 2}, Range{3, 100}, Range{50, 60}, Range{102, 3},
                        Range{103, 1}, Range{0, want.size()}, Range{140, 10}, Range{147, 100}, Range{148, 1}}) {
    SCOPED_TRACE(testing::Message() << r.offset << "+" << r.length);
    const std::size_t n = std::min(r.length, want.size() - std::min(r.offset, want.size()));
    const Bytes expect(want.begin() + static_cast<std::ptrdiff_t>(r.offset),
                       want.begin() + static_cast<std::ptrdiff_t>(r.offset + n));
    Bytes out(r.length, 0xEE);
    EXPECT_EQ(joined.CopyTo(r.offset, out), n);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), expect);
    const Payload slice = joined.Slice(r.offset, r.length);
    EXPECT_EQ(slice.ToBytes(), expect);
    EXPECT_EQ(slice, Payload(expect));
  }
  EXPECT_EQ(joined.ToBytes(), want);
  EXPECT_EQ(joined, Payload(want));
  Bytes other = want;
  other.back() ^= 1;
  EXPECT_FALSE(joined == Payload(other));
  EXPECT_FALSE(joined.Flattened()) << "read part by part, never made whole";

  // One span for every holder and every thread.
  Payload copy = joined;
  std::vector<const std::uint8_t*> seen(8);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = copy.data(); });
    for (auto& t : threads) t.join();
  }
  for (const auto* p : seen) EXPECT_EQ(p, seen.front());
  EXPECT_TRUE(joined.Flattened());
  EXPECT_EQ(joined.data(), seen.front());
  EXPECT_EQ(joined.Slice(50, 10).data(), seen.front() + 50);
  EXPECT_EQ(Bytes(joined.Span().begin(), joined.Span().end()), want);

  // Writing copies; the parts stay as they are.
  Payload written = joined;
  auto w = written.MutableSpan();
  EXPECT_FALSE(written.Joined());
  std::fill(w.begin(), w.end(), 0);
  EXPECT_EQ(joined.ToBytes(), want);
  EXPECT_EQ(owner->a, Seq(100, 1));

  // The joined payload holds its parts' owners, and goes with its last
  // holder.
  const std::weak_ptr<const void> joint = joined.Buffer();
  owner.reset();
  EXPECT_FALSE(alive.expired()) << "the parts hold the request";
  joined = Payload();
  EXPECT_FALSE(joint.expired()) << "a copy still holds it";
  copy = Payload();
  EXPECT_TRUE(joint.expired());
  EXPECT_TRUE(alive.expired());
}

TEST(Payload, AJoinOfOnePartOrNoneIsNotMadeOfParts) {
  const Payload one(Bytes(10, 4));
  const Payload single = Payload::Join({Payload(), one, Payload(Bytes{})});
  EXPECT_FALSE(single.Joined());
  EXPECT_EQ(single.data(), one.data());
  EXPECT_EQ(single.Buffer(), one.Buffer());
  const Payload none = Payload::Join({Payload(), Payload(Bytes{})});
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.Joined());
  EXPECT_TRUE(Payload::Join({}).empty());
  EXPECT_TRUE(Payload::Join({one, one}).Slice(20, 5).Span().empty());
  EXPECT_EQ(Payload::Join({one, one}).Slice(20, 5).CopyTo(0, std::span<std::uint8_t>()), 0u);
}

TEST(SimplePacket, UnmarshallTakesTheWholeRemainder) {
  Bytes datagram(1024, 0xAB);
  auto h = PacketHeader::Make(0, 0, 0, 0, 1, 8, 0, cmd::VL2_CMD_UDP_DISCOVER, 0, 0).Encode();
  std::copy(h.begin(), h.end(), datagram.begin());
  SimplePacket p;
  ASSERT_TRUE(p.Unmarshall(datagram));
  EXPECT_EQ(p.DummyPayload.size(), 988u);
  EXPECT_EQ(p.Data().size(), 8u);

  h = PacketHeader::Make(0, 0, 0, 0, 1, 0, 0, cmd::VL2_CMD_UDP_DISCOVER, 0, 0).Encode();
  std::copy(h.begin(), h.end(), datagram.begin());
  ASSERT_TRUE(p.Unmarshall(datagram));
  EXPECT_TRUE(p.DummyPayload.empty());

  auto st = p.Unmarshall(Bytes(10, 0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Cannot unmarshall the packet header: unexpected EOF");
}

TEST(SimplePacket, UnencryptedHeaderIsLeftAlone) {
  auto cipher = Cipher();
  auto p = SimplePacket::New(1, 0, cmd::VL2_CMD_GET_TIME, 9, 9, Bytes{});
  auto before = p.Header;
  p.DecryptHeader(*cipher);
  EXPECT_EQ(p.Header, before);
}

}  // namespace
}  // namespace relvane::proto::packet
