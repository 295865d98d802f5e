/*
 * Pins the byte layout of the operator commands in both directions. Requests are built by the
 * `request` functions and checked field by field against a table of expected headers and payload
 * bytes; replies are decoded from hand-written bytes, including an empty one and one cut inside an
 * entry.
 */
#include "proto/command/operator/operator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/record_golden.h"

namespace relvane::proto::command::operator_ {
namespace {

using util::conv::Bytes;
using util::record::FixedText;

Bytes PayloadOf(const proto::packet::SimplePacket& p) {
  auto s = p.Data();
  return Bytes(s.begin(), s.end());
}

struct RequestCase {
  std::string name;
  proto::packet::SimplePacket packet;
  std::uint16_t command, code, totalNo;
  std::uint32_t param1, payloadSize;
  // In this notation `00*31` is 31 zero bytes and `|` only separates entries. An added operator
  // takes 32 bytes of id and 4 of level, so three make 108.
  std::string payloadHex;
};

TEST(OperatorRequests, HeadersAndPayloads) {
  const std::vector<VL2Operator> three{{FixedText<32>::Of("a"), 1}, {FixedText<32>::Of("b"), 2},
                                       {FixedText<32>::Of("c"), 7}};
  // The spaces around `u1` must reach the wire untrimmed: 20 75 31 20, then 28 zero bytes to fill
  // the 32-byte id.
  const std::vector<std::string> two{" u1 ", "u2"};
  // An empty list must stay distinct from delete all: code 0 with total 1, against code 1 with
  // total 0.
  const std::vector<std::string> none;
  const std::vector<RequestCase> cases{
      {"add three", request::Add(9, three), 0x455, 0, 1, 3, 108,
       "61 00*31 01 000000 | 62 00*31 02 000000 | 63 00*31 07 000000"},
      {"add none", request::Add(9, {}), 0x455, 0, 1, 0, 0, ""},
      {"get all", request::Get(9), 0x456, 1, 1, 0, 0, ""},
      {"delete two, each id as it is", request::Delete(9, two), 0x457, 0, 1, 2, 64, "20753120 00*28 | 7532 00*30"},
      {"delete an empty list keeps the list form", request::Delete(9, none), 0x457, 0, 1, 0, 0, ""},
      {"delete all", request::DeleteAll(9), 0x457, 1, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const auto& h = c.packet.GetHeader();
    EXPECT_EQ(h.DeviceID, 9u) << c.name;
    EXPECT_EQ(h.Command, c.command) << c.name;
    EXPECT_EQ(h.Code, c.code) << c.name;
    EXPECT_EQ(h.TotalNo, c.totalNo) << c.name;
    EXPECT_EQ(h.Param1, c.param1) << c.name;
    EXPECT_EQ(h.Param2, 0u) << c.name;
    EXPECT_EQ(h.PayloadSize, c.payloadSize) << c.name;
    EXPECT_EQ(PayloadOf(c.packet), test::Hex(c.payloadHex)) << c.name;
  }
}

TEST(OperatorReplies, WholeEntriesOnly) {
  const Bytes two = test::Hex("61*32 01 000000 | 62 00*31 02 000000");
  auto ops = DecodeOperators(two);
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[0].UserID.Text(), std::string(32, 'a'));  // no zero byte: the whole field
  EXPECT_EQ((*ops)[1].Level, 2);

  auto empty = DecodeOperators(Bytes{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Bytes tail = two;
  // 80 bytes hold two 36-byte entries and 8 bytes of a third, which fails the whole decode instead
  // of yielding the first two.
  tail.resize(80);
  auto cut = DecodeOperators(tail);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "unexpected EOF");
}

}  // namespace
}  // namespace relvane::proto::command::operator_
