// A request's wire bytes made a piece at a time, as a link's writer makes
// them, against the packet divided and written whole: byte for byte the same
// whatever the pieces and whatever the socket takes of each, for every
// division, with and without the cipher.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "proto/packet/cmd/cmd.h"
#include "proto/packet/packet.h"
#include "proto/packet/wire.h"
#include "util/crypto/crypto.h"

namespace relvane::proto::packet {
namespace {

using util::conv::Bytes;

Bytes Seq(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i * 7 + i / 251);
  return b;
}

std::shared_ptr<const util::crypto::VelorinCrypto> Cipher() {
  auto c = util::crypto::NewVelorinCrypto(Seq(32, 0x21));
  EXPECT_TRUE(c);
  return *c;
}

// What the link wrote when it made every fragment whole at queue time.
Bytes Reference(const SimplePacket& p, std::uint32_t max, const util::crypto::VelorinCrypto* cipher,
                std::uint16_t seq) {
  auto frags = p.Divide(max);
  EXPECT_TRUE(frags);
  Bytes out;
  for (const auto& f : *frags) {
    Bytes w;
    EXPECT_TRUE(f.AppendWire(w, cipher));
    SetSequenceNO(std::span(w).first<kHeaderSize>(), seq);
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

// Drains a cursor through scratch pieces of `piece` bytes, of which the
// writer takes what `takes` says (a share of the offer, none at times).
Bytes Drain(WireCursor& w, std::mt19937& rng, std::size_t piece, bool partial) {
  Bytes out;
  Bytes scratch(piece);
  std::size_t rounds = 0;
  while (!w.Done()) {
    EXPECT_LT(++rounds, 1000000u);
    if (rounds >= 1000000u) break;
    const std::size_t size = std::uniform_int_distribution<std::size_t>(1, piece)(rng);
    auto r = w.Offer(std::span(scratch).first(size), [&](util::conv::ByteSpan b) -> util::err::Result<std::size_t> {
      std::size_t n = b.size();
      if (partial) n = std::uniform_int_distribution<std::size_t>(0, b.size())(rng);
      out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
      return n;
    });
    EXPECT_TRUE(r);
    if (!r) break;
    EXPECT_EQ(w.Taken(), out.size());
  }
  return out;
}

TEST(WireCursor, MakesWhatTheDividedPacketWritesWhateverThePiecesAndTakes) {
  auto cipher = Cipher();
  std::mt19937 rng(12345);
  struct Case {
    std::size_t payload;
    std::uint32_t max;  // 0: not divided
  };
  const Case cases[] = {
      {0, 0},     {1, 0},      {15, 0},      {16, 0},     {17, 0},      {4000, 0},    {100003, 0},
      {17, 52},   {100, 52},   {4096, 4096}, {4096, 4132}, {10000, 4096}, {65536, 1024}, {100003, 8192},
      {33, 1000}, {1000, 100}, {5000, 77},
  };
  for (const auto& c : cases) {
    for (const bool encrypted : {false, true}) {
      for (const bool partial : {false, true}) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{53}, std::size_t{4096},
                                        std::size_t{65536}}) {
          if (piece == 1 && c.payload > 4096) continue;  // byte by byte is slow and says nothing more
          SCOPED_TRACE(testing::Message() << c.payload << " bytes, max " << c.max << (encrypted ? ", encrypted" : "")
                                          << (partial ? ", partial takes" : "") << ", pieces of " << piece);
          auto p = SimplePacket::New(0x01020304, 0, cmd::VL2_CMD_UPDATE_FIRMWARE, 5, 6, Seq(c.payload, 3));
          const auto* cc = encrypted ? cipher.get() : nullptr;
          auto w = WireCursor::Make(p, c.max, encrypted ? cipher : nullptr);
          ASSERT_TRUE(w);
          w->SetSequenceNO(0xBEEF);
          const Bytes want = Reference(p, c.max, cc, 0xBEEF);
          EXPECT_EQ(w->Size(), want.size());
          const Bytes got = Drain(*w, rng, piece, partial);
          ASSERT_EQ(got.size(), want.size());
          EXPECT_TRUE(got == want) << "first difference at "
                                   << (std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin());
        }
      }
    }
  }
}

// A payload made of parts (a request's images between headers of their
// own) is read part by part: the same wire bytes as the packet with the
// parts' bytes in one buffer, whatever the parts (many, empty, below a
// cipher block, a fragment's or a block's bounds inside them), and the
// payload is never made whole.
TEST(WireCursor, ReadsAPayloadMadeOfPartsAsItsBytesInOneBuffer) {
  auto cipher = Cipher();
  std::mt19937 rng(4242);
  struct Layout {
    const char* name;
    std::vector<std::size_t> sizes;  // of the parts, in order
    bool nested;                     // joined as two joined halves
    std::size_t cut;                 // bytes sliced off each end
  };
  std::vector<std::size_t> many(300);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = i % 23 + 1;
  const Layout layouts[] = {
      {"many small parts", many, false, 0},
      {"empty parts and parts below a block", {0, 3, 0, 5, 7, 0, 1, 15, 16, 17, 0, 2, 31, 33}, false, 0},
      {"headers around images", {12, 70001, 12, 5, 12, 33333}, false, 0},
      {"a byte each", std::vector<std::size_t>(100, 1), false, 0},
      {"joined halves, sliced", {12, 5000, 12, 3001, 12, 7}, true, 7},
  };
  for (const auto& l : layouts) {
    std::vector<Payload> parts;
    std::uint8_t start = 1;
    for (const std::size_t n : l.sizes) {
      // Each part a buffer of its own.
      parts.emplace_back(std::make_shared<const Bytes>(Seq(n, start)));
      start = static_cast<std::uint8_t>(start + 17);
    }
    Payload joined;
    if (l.nested) {
      const auto half = parts.begin() + static_cast<std::ptrdiff_t>(parts.size() / 2);
      joined = Payload::Join({Payload::Join(std::vector<Payload>(parts.begin(), half)),
                              Payload::Join(std::vector<Payload>(half, parts.end()))});
    } else {
      joined = Payload::Join(parts);
    }
    joined = joined.Slice(l.cut, joined.size() - 2 * l.cut);
    ASSERT_TRUE(joined.Joined()) << l.name;
    auto p = SimplePacket::New(0x01020304, 0, cmd::VL2_CMD_UPDATE_RESOURCE, 5, 6, joined);
    // The same packet with the bytes in one buffer (read part by part).
    const auto whole = SimplePacket::New(0x01020304, 0, cmd::VL2_CMD_UPDATE_RESOURCE, 5, 6, joined.ToBytes());
    for (const std::uint32_t max : {0u, 52u, 100u, 1024u, 4096u}) {
      for (const bool encrypted : {false, true}) {
        const auto* cc = encrypted ? cipher.get() : nullptr;
        const Bytes want = Reference(whole, max, cc, 0x0102);
        for (const bool partial : {false, true}) {
          for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{53}, std::size_t{4096}}) {
            if (piece == 1 && joined.size() > 4096) continue;
            SCOPED_TRACE(testing::Message() << l.name << ", max " << max << (encrypted ? ", encrypted" : "")
                                            << (partial ? ", partial takes" : "") << ", pieces of " << piece);
            auto w = WireCursor::Make(p, max, encrypted ? cipher : nullptr);
            ASSERT_TRUE(w);
            w->SetSequenceNO(0x0102);
            EXPECT_EQ(w->Size(), want.size());
            const Bytes got = Drain(*w, rng, piece, partial);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want) << "first difference at "
                                     << (std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin());
          }
        }
      }
    }
    EXPECT_FALSE(joined.Flattened()) << l.name << ": a cursor made the payload whole";
    // Divided and written whole, the parts give the same bytes (made whole
    // to be read as one span).
    EXPECT_EQ(Reference(p, 1024, cipher.get(), 7), Reference(whole, 1024, cipher.get(), 7)) << l.name;
    EXPECT_EQ(Reference(p, 0, nullptr, 7), Reference(whole, 0, nullptr, 7)) << l.name;
    EXPECT_TRUE(joined.Flattened());
  }
}

// The header as a builder may leave it: a payload whose size field says 0
// travels in clear even on an encrypted link, and a response keeps its own
// flags and number.
TEST(WireCursor, KeepsTheHeaderAsTheBuilderLeftIt) {
  auto cipher = Cipher();
  std::mt19937 rng(7);
  auto p = SimplePacket::New(9, 0, cmd::VL2_CMD_GET_TIME, 1, 2, Seq(40));
  p.Header.PayloadSize = 0;
  p.Header.Flag = kFlagResponse;
  p.Header.SequenceNO = 0x1234;
  for (const bool encrypted : {false, true}) {
    auto w = WireCursor::Make(p, 0, encrypted ? cipher : nullptr);
    ASSERT_TRUE(w);
    EXPECT_EQ(Drain(*w, rng, 11, true), Reference(p, 0, encrypted ? cipher.get() : nullptr, 0x1234));
  }
}

TEST(WireCursor, RefusesAMaximumThatCannotBeSplitAsDivideDoes) {
  auto p = SimplePacket::New(9, 0, cmd::VL2_CMD_UPDATE_FIRMWARE, 0, 0, Seq(100));
  auto w = WireCursor::Make(p, 51, nullptr);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), p.Divide(51).error().Text());
}

// The cursor shares the payload's bytes: nothing of them is copied when it
// is made or while it is drained, and letting go of it lets go of them.
TEST(WireCursor, SharesThePayloadAndLetsItGo) {
  auto bytes = std::make_shared<const Bytes>(Seq(1 << 20));
  std::weak_ptr<const Bytes> alive = bytes;
  std::vector<WireCursor> links;
  {
    auto p = SimplePacket::New(9, 0, cmd::VL2_CMD_UPDATE_FIRMWARE, 0, 0, Payload(std::move(bytes)));
    for (int i = 0; i < 100; ++i) {
      auto w = WireCursor::Make(p, i % 2 == 0 ? 0 : 4096, Cipher());
      ASSERT_TRUE(w);
      links.push_back(std::move(*w));
    }
  }
  EXPECT_EQ(alive.use_count(), 100);
  links.resize(1);
  EXPECT_EQ(alive.use_count(), 1);
  links[0].Release();
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace relvane::proto::packet
