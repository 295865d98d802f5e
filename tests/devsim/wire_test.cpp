/*
 * Runs the simulator's packet framing as a round trip: a payload is cut into fragments, each is
 * encoded with a header and encrypted, a FrameReader turns the bytes back into packets, and a
 * Reassembler joins them. FrameReader::Next answers on two levels: the outer result fails on a bad
 * stream, while the inner one is empty until a whole packet has arrived. Both readers also have to
 * stop at a size limit.
 */
#include <gtest/gtest.h>

#include "tools/devsim/wire.h"

namespace relvane::tools::devsim {
namespace {

struct SplitCase {
  std::uint32_t max;
  std::size_t payload;
  std::vector<std::size_t> fragments;  // payload bytes per fragment
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, FragmentSizes) {
  const auto& c = GetParam();
  auto cipher = MakeCipher(Bytes(32, 7));
  Bytes payload(c.payload);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  Header h = MakeHeader(5, cmd::kUpdateFirmware, 33);
  auto frames = EncodeFragments(h, payload, c.max, cipher.get());
  ASSERT_EQ(frames.size(), c.fragments.size());

  FrameReader r;
  Reassembler joiner;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The limit binds only a payload that was really split: with max 40 the 100 bytes go out as
    // one frame larger than the limit.
    if (c.max != 0 && c.fragments.size() > 1) {
      EXPECT_LE(frames[i].size(), c.max);
    }
    r.Feed(frames[i]);
    auto p = r.Next(cipher.get());
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->header.PayloadSize, c.fragments[i]);
    EXPECT_EQ((*p)->header.Index, i);
    EXPECT_EQ((*p)->header.SequenceNO, 33);
    EXPECT_EQ((*p)->header.HasMorePacket(), i + 1 < frames.size());
    auto j = joiner.Add(std::move(**p));
    ASSERT_TRUE(j);
    EXPECT_EQ(j->has_value(), i + 1 == frames.size());
    if (*j) {
      EXPECT_EQ((*j)->payload, payload);
    }
  }
}

// With max 1024, 988 bytes still go whole, leaving 36 for the rest of the frame. One byte more
// forces a split, and every fragment but the last is then a multiple of 16: 976 = 61 * 16, and 989
// - 976 = 13.
INSTANTIATE_TEST_SUITE_P(Sizes, SplitTest,
                         ::testing::Values(SplitCase{1024, 2000, {976, 976, 48}}, SplitCase{0, 5000, {5000}},
                                           SplitCase{1024, 988, {988}}, SplitCase{1024, 989, {976, 13}},
                                           SplitCase{40, 100, {100}}, SplitCase{52, 20, {16, 4}},
                                           SplitCase{1024, 0, {0}}));

// Junk in front of a start code, a start code split across reads, an
// unencrypted packet after encrypted ones, and a payload over the limit.
TEST(FrameReaderTest, StreamCases) {
  auto cipher = MakeCipher(Bytes(32, 1));
  FrameReader r(16, 1000);
  Bytes a = EncodePacket(MakeHeader(1, cmd::kReboot, 1), Bytes{1, 2, 3}, cipher.get());
  Bytes b = EncodePacket(MakeHeader(1, cmd::kGetTime, 2), {}, nullptr);
  Bytes stream{'x', '{', '{', '<', 'y'};
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), b.begin(), b.end());
  // Byte by byte: the start code always arrives split.
  std::vector<Packet> got;
  for (auto byte : stream) {
    r.Feed(Bytes{byte});
    for (;;) {
      auto p = r.Next(cipher.get());
      ASSERT_TRUE(p);
      if (!*p) break;
      got.push_back(std::move(**p));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header.Command, cmd::kReboot);
  EXPECT_EQ(got[0].payload, (Bytes{1, 2, 3}));
  EXPECT_TRUE(got[0].header.IsEncrypted());
  EXPECT_EQ(got[1].header.Command, cmd::kGetTime);
  // Exactly the five junk bytes are skipped, including the '{' and '<' before the first packet.
  EXPECT_EQ(r.Skipped(), 5u);
  EXPECT_EQ(r.Buffered(), 0u);

  // Only the header is fed: its announced 5000 bytes exceed the reader's 1000, so Next fails
  // without waiting for the payload.
  Header big = MakeHeader(1, cmd::kUpdateFirmware);
  big.PayloadSize = 5000;
  auto hb = big.Encode();
  r.Feed(Bytes(hb.begin(), hb.end()));
  EXPECT_FALSE(r.Next(nullptr).has_value());
}

// Each packet alone fits, but 60 + 60 = 120 passes the limit of 100. The refusal also drops the
// part already held, so nothing stays pending.
TEST(ReassemblerTest, RefusesJoinedPayloadOverTheLimit) {
  Reassembler j(100);
  Packet p;
  p.header = MakeHeader(1, cmd::kUpdateFirmware, 4);
  p.header.Flag = kFlagMore;
  p.payload = Bytes(60);
  ASSERT_TRUE(j.Add(p));
  EXPECT_FALSE(j.Add(p).has_value());
  EXPECT_FALSE(j.Pending());
}

}  // namespace
}  // namespace relvane::tools::devsim
