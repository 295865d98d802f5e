/*
 * Pins the wire form of the user commands in both directions. The request builders are checked
 * header field by header field and payload byte by byte against hex images. A user list goes
 * through ConvertUserToBuf, is compared with its image and comes back through DecodeUserInfo. The
 * decoders also get replies that are cut short, so that their error texts stay fixed. In the
 * images a byte followed by *n stands for n such bytes, and numbers are little-endian.
 */
#include "proto/command/user/user.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/record_golden.h"

namespace relvane::proto::command::user {
namespace {

using proto::packet::Payload;
using test::Hex;
using test::HexOf;
using util::conv::Bytes;
namespace cmd = proto::packet::cmd;

// Sets the card count and the card list together, so that the header agrees with the cards that
// follow it. The count is stored in one byte, so cards must stay below 256.
data::VL2UserInfo User(std::string_view id, std::size_t cards = 0) {
  data::VL2UserInfo u;
  u.Hdr.UserID.SetText(id);
  u.Hdr.NumOfCard = static_cast<std::uint8_t>(cards);
  u.CardData.resize(cards);
  return u;
}

TEST(UserRequests, HeadersAndPayloads) {
  const Payload users(Bytes{1, 2, 3});
  struct Want {
    const char* name;
    proto::packet::SimplePacket got;
    cmd::Command command;
    std::uint16_t code;
    std::uint32_t param1;
    std::uint32_t param2;
    Bytes payload;
  };
  // Ids travel in 32-byte fields behind an 8-byte head whose second word is their total size:
  // three ids make 96, or 0x60. White space is kept, and an id of 32 characters fills its field
  // without a terminator. Asking for nobody still sends the head with size 0, while deleting all
  // sends no payload.
  const std::vector<Want> cases = {
      {"delete three", request::DeleteUser(9, {"a", " bb ", std::string(32, 'c')}), cmd::VL2_CMD_DEL_USER, 0xFF, 3, 0,
       Hex("00000000 60000000 | 61 00*31 | 20626220 00*28 | 63*32")},
      {"delete all", request::DeleteAllUser(9), cmd::VL2_CMD_DEL_USER, 1, 0, 0, {}},
      {"enrol", request::EnrollUser(9, 2, users, false), cmd::VL2_CMD_SET_USER, 0, 2, 0, {1, 2, 3}},
      {"enrol with overwrite", request::EnrollUser(9, 2, users, true), cmd::VL2_CMD_SET_USER, 1, 2, 0, {1, 2, 3}},
      {"update", request::UpdateUser(9, 5, users), kUpdateUser, 0, 5, 0, {1, 2, 3}},
      {"get info", request::GetUserInfo(9, {"alice"}, 0x21), cmd::VL2_CMD_GET_USER, 0xFF, 1, 0x21,
       Hex("00000000 20000000 616c696365 00*27")},
      {"get info of nobody", request::GetUserInfo(9, {}, 0xFFFF), cmd::VL2_CMD_GET_USER, 0xFF, 0, 0xFFFF,
       Hex("00000000 00000000")},
      {"list", request::GetUserList(9), cmd::VL2_CMD_GET_USER, 0xFF, 0, 1, {}},
      {"statistic", request::GetUserStatistic(9), kGetUserStatistic, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& h = c.got.Header;
    EXPECT_EQ(h.DeviceID, 9u);
    EXPECT_EQ(h.Command, c.command);
    EXPECT_EQ(h.Code, c.code);
    EXPECT_EQ(h.TotalNo, 1);
    EXPECT_EQ(h.Param1, c.param1);
    EXPECT_EQ(h.Param2, c.param2);
    EXPECT_EQ(h.PayloadSize, c.payload.size());
    EXPECT_EQ(HexOf(c.got.DummyPayload.ToBytes()), HexOf(c.payload));
  }
  // The users travel without a copy.
  EXPECT_EQ(request::EnrollUser(1, 1, users, true).DummyPayload.Buffer(), users.Buffer());
}

TEST(UserPayload, FramesOneAfterTheOther) {
  auto [none, empty] = ConvertUserToBuf({});
  EXPECT_EQ(none, 0u);
  EXPECT_TRUE(empty.empty());

  Users two;
  two.push_back(User("a"));
  two.push_back(User("b", 1));
  auto [count, payload] = ConvertUserToBuf(two);
  EXPECT_EQ(count, 2u);
  // The first word of a frame is the sum of its section tags (1 + 2 = 3, with cards 1 + 2 + 0x20 =
  // 0x23), the second the size of what follows. For "a" that is 8 + 48 + 8 + 12 = 76 (0x4c); the
  // card section of "b" adds 8 + 34, giving 118 (0x76).
  EXPECT_EQ(HexOf(payload.ToBytes()),
            HexOf(Hex("03000000 4c000000 | 01000000 30000000 61 00*47 | 02000000 0c000000 00*12 |"
                      "23000000 76000000 | 01000000 30000000 62 00*35 01 00*11 | 02000000 0c000000 00*12 |"
                      "20000000 22000000 00*34")));
  auto back = DecodeUserInfo(payload.Span());
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].Hdr.UserID.Text(), "b");
  EXPECT_EQ((*back)[1].CardData.size(), 1u);
}

TEST(UserReplies, DecodersAndTheirFailures) {
  auto none = DecodeUserInfo({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  const Bytes frame = Hex("03000000 4c000000 | 01000000 30000000 61 00*47 | 02000000 0c000000 00*12");
  // The frame still announces 76 bytes but only 75 follow, so the error comes from the body and
  // not from the main header.
  auto cut = DecodeUserInfo(util::conv::ByteSpan(frame).first(frame.size() - 1));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Text(), "Invalid user info: Cannot unmarshall user info: unexpected EOF");
  Bytes tail = frame;
  // Three bytes cannot hold another 8-byte main header. The whole reply fails, although its first
  // frame is complete.
  tail.insert(tail.end(), {1, 2, 3});
  auto header = DecodeUserInfo(tail);
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().Text(), "Invalid main header: unexpected EOF");

  auto list = DecodeUserList(Hex("01000000 38000000 01000000 30000000 616c696365 00*43"));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].UserID.Text(), "alice");
  // One user takes 8 + 56 = 64 bytes in the list above, so 63 is one byte short.
  auto shortList = DecodeUserList(Bytes(63, 0));
  ASSERT_FALSE(shortList.has_value());
  EXPECT_EQ(shortList.error().Text(), "Invalid user list data: unexpected EOF");
  EXPECT_TRUE(DecodeUserList({}).has_value());

  // Seven 32-bit counters take 28 bytes, and the two ff bytes lie behind them. Cutting to 27 below
  // takes one byte from the last counter.
  Bytes stat = Hex("01000000 02000000 03000000 04000000 05000000 06000000 07000000 ffff");
  auto s = DecodeUserStatistic(stat);
  ASSERT_TRUE(s.has_value()) << "bytes after the record are ignored";
  EXPECT_EQ(s->NumPhrases, 7u);
  auto shortStat = DecodeUserStatistic(util::conv::ByteSpan(stat).first(27));
  ASSERT_FALSE(shortStat.has_value());
  EXPECT_EQ(shortStat.error().Text(), "Cannot parse user statistic: unexpected EOF");
}

}  // namespace
}  // namespace relvane::proto::command::user
