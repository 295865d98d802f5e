#include <gtest/gtest.h>

#include "util/conv/bytes.h"
#include "util/err/error.h"

namespace relvane::util {
namespace {

TEST(ByteCodec, WritesPackedLittleEndianAndReadsBack) {
  conv::ByteWriter w;
  w.U8(0x01).U16(0x0203).U32(0x04050607).I16(-2).Fixed(conv::Bytes{'a', 'b', 'c'}, 5);
  const conv::Bytes want{0x01, 0x03, 0x02, 0x07, 0x06, 0x05, 0x04, 0xFE, 0xFF, 'a', 'b', 'c', 0, 0};
  EXPECT_EQ(w.Data(), want);

  conv::ByteReader r(w.Data());
  EXPECT_EQ(*r.U8(), 0x01);
  EXPECT_EQ(*r.U16(), 0x0203);
  EXPECT_EQ(*r.U32(), 0x04050607u);
  EXPECT_EQ(*r.I16(), -2);
  EXPECT_EQ(r.Remaining(), 5u);
}

TEST(ByteCodec, ShortInputGivesEofOrUnexpectedEof) {
  const conv::Bytes three{1, 2, 3};
  conv::ByteReader r(three);
  auto v = r.U32();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "unexpected EOF");
  EXPECT_EQ(r.Remaining(), 3u) << "a failed read consumes nothing";
  ASSERT_TRUE(r.Skip(3));
  auto e = r.U8();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "EOF");
}

TEST(ErrorChain, WrapJoinsMessagesWithColon) {
  auto e = err::Wrap("Cannot send the packet", err::Wrap("Cannot write", err::Error("broken pipe")));
  EXPECT_EQ(e.Text(), "Cannot send the packet: Cannot write: broken pipe");
  EXPECT_EQ(e.Root().Text(), "broken pipe");
  EXPECT_EQ(fmt::format("{}", e), e.Text());
}

}  // namespace
}  // namespace relvane::util
