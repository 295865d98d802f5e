#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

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
