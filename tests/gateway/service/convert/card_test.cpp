// The serial-number card conversions shared by the services that carry such
// cards.

#include <gtest/gtest.h>

#include <string>

#include "gateway/service/convert/card.h"

namespace relvane::gateway::service::convert {
namespace {

std::string Bytes(std::size_t n, char c) { return std::string(n, c); }

// The list holds copies, so the steps below correct list[0] and list[1] in place, one refusal at a
// time, until both cards fit.
TEST(CSNCardConversion, DataFromTheStartAllBytesBack) {
  qnex::card::CSNCardData three;
  three.set_type(qnex::card::CARD_TYPE_CSN);
  // 0x104 is 260, whose low byte is 4; cutting it would pass for a valid size, so the refusal has
  // to come from a range check.
  three.set_size(0x104);
  three.set_data("\x01\x02\x03");
  qnex::card::CSNCardData forty;
  forty.set_type(static_cast<qnex::card::Type>(9));
  forty.set_data(Bytes(40, 'z'));
  google::protobuf::RepeatedPtrField<qnex::card::CSNCardData> list;
  *list.Add() = three;
  *list.Add() = forty;
  // A size past its byte, or data past the 32-byte field, is refused.
  EXPECT_EQ(ConvertToVL2CardData(list).error().Text(), "Too large card size: 260 > 255");
  list[0].set_size(4);
  EXPECT_EQ(ConvertToVL2CardData(list).error().Text(), "Card data is too long: 40 > 32");
  list[1].set_data(Bytes(32, 'z'));
  auto converted = ConvertToVL2CardData(list);
  ASSERT_TRUE(converted.has_value());
  auto records = *converted;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Type, 1);
  EXPECT_EQ(records[0].Size, 4);
  EXPECT_EQ(records[0].Data[2], 3);
  // Bytes after the card's own data are zero in the 32-byte field.
  EXPECT_EQ(records[0].Data[3], 0);
  EXPECT_EQ(records[1].Type, 9);
  EXPECT_EQ(records[1].Data[31], 'z');

  records[0].Size = 4;
  auto back = ConvertToCardData(records);
  ASSERT_EQ(back.size(), 2u);
  // The whole field comes back, 3 data bytes and 29 zeros, although Size says 4: the size is
  // carried along but does not shorten the data.
  EXPECT_EQ(back[0].data(), std::string("\x01\x02\x03", 3) + std::string(29, '\0'));
  EXPECT_EQ(back[0].size(), 4);
  EXPECT_EQ(back[1].type(), 9);
  EXPECT_EQ(back[1].data(), Bytes(32, 'z'));
}

}  // namespace
}  // namespace relvane::gateway::service::convert
