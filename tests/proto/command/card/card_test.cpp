/*
 * Checks the card records, the requests built from them and the decoding of the replies. One
 * sample smart card runs through most of it: its bytes serve as golden record and as write
 * payload, its checksums are compared with fixed values, and its encoding is fed back as a scan
 * reply. Scan replies are told apart by their announced size, while blacklist replies must divide
 * into whole entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/command/card/card.h"
#include "proto/packet/cmd/cmd.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::card {
namespace {

using namespace data;
using proto::packet::SimplePacket;
using test::Hex;
using util::conv::Bytes;
namespace cmd = proto::packet::cmd;

// A smart card with a fingerprint template of 4 bytes, card id 1 2 3 and
// one access group; the checksums as given (the write replaces them).
VL2SmartCardData SampleCard(std::uint16_t hdrCRC = 0, std::uint16_t cardCRC = 0) {
  VL2SmartCardData c;
  // The values go in by position. The header checksum comes first in the record although it
  // depends on the card checksum after it, so it has to be computed last.
  c.Header = {hdrCRC, cardCRC, 3, 1, 4, 2, 0, 0, 0, 0, 0, 0};
  c.CardID[0] = 1, c.CardID[1] = 2, c.CardID[2] = 3;
  c.Credentials.TemplateData[0] = 0xAA, c.Credentials.TemplateData[1] = 0xBB;
  c.Credentials.TemplateData[2] = 0xCC, c.Credentials.TemplateData[3] = 0xDD;
  c.AccessOnData.AccessGroupID[0] = 5;
  c.AccessOnData.StartTime = 0x10;
  c.AccessOnData.EndTime = 0x20;
  return c;
}

// The sample card's bytes after the two checksums.
const std::string kSampleTail =
    "03 01 0400 0200 00 00 00 00 00 00 | 010203 00*29 | 00*32 | aabbccdd 00*1532 | 0500 00*30 10000000 20000000";

const std::vector<test::Golden<CardRecords>> kGolden{
    {"serial-number card, size 4 with 32 data bytes", VL2CSNCard{1, 4, {0xDE, 0xAD, 0xBE, 0xEF, 9}},
     "01 04 deadbeef09 00*27"},
    {"smart-card header", VL2SmartCardHeader{0x1234, 0x5678, 2, 4, 384, 0x0102, 1, 2, 1, 3, 0, 0},
     "3412 7856 02 04 8001 0201 01 02 01 03 00 00"},
    {"credentials", VL2SmartCardCredentials{{1, 2}, {0xFF}}, "0102 00*30 | ff 00*1535"},
    {"access on card", VL2AccessOnCardData{{7, 0, 0x0102}, 0x01020304, 0xA0B0C0D0},
     "0700 0000 0201 00*26 04030201 d0c0b0a0"},
    {"smart card", SampleCard(0xE6E6, 0xAB5C), "e6e6 5cab | " + kSampleTail},
    {"blacklist entry, short id at the end", VL2Blacklist{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3},
                                                          1},
     "00*29 010203 0100"},
};
TEST(CardRecords, Golden) { test::CheckGolden(kGolden); }

TEST(CardRecords, SecretsNeverPrint) {
  auto card = SampleCard();
  // 0x77 is 119 in decimal, so the search for "119" below would find the PIN bytes even if they
  // were printed without their field name.
  card.Credentials.PIN.fill(0x77);
  const auto text = fmt::format("{:+}", card);
  EXPECT_EQ(text.find("PIN"), std::string::npos) << text;
  EXPECT_EQ(text.find("TemplateData"), std::string::npos) << text;
  EXPECT_EQ(text.find("119"), std::string::npos) << text;
}

// The checksums of the sample card, computed apart from the code under test
// (CRC-16/MCRF4XX over the bytes the write covers).
TEST(SmartCardChecksum, GoldenValues) {
  // Both starting pairs must end in the same checksums, which shows that the old values do not
  // enter the calculation.
  for (auto [hdr, card] : {std::pair<std::uint16_t, std::uint16_t>{0, 0}, {0xFFFF, 0x1234}}) {
    auto c = SampleCard(hdr, card);
    FillChecksums(c);
    EXPECT_EQ(c.Header.CardCRC, 0xAB5C);
    EXPECT_EQ(c.Header.HDRCRC, 0xE6E6);
  }
  // Changing only the card id changes the card checksum and, through it,
  // the header checksum.
  auto other = SampleCard();
  other.CardID[2] = 4;
  FillChecksums(other);
  EXPECT_EQ(other.Header.CardCRC, 0x022C);
  EXPECT_EQ(other.Header.HDRCRC, 0x8D26);
}

// One expected request. The payload size is not listed, as it is compared with the length of the
// payload itself.
struct Want {
  const char* name;
  SimplePacket got;
  cmd::Command command;
  std::uint16_t code;
  std::uint16_t totalNo;
  std::uint32_t param1;
  Bytes payload;
};

TEST(CardRequests, HeadersAndPayloads) {
  const Blacklist two{VL2Blacklist{{1}, 7}, VL2Blacklist{{2}, 8}};
  const Blacklist none;
  // An entry takes 34 bytes: a card id of 32, padded with zeros, and a little-endian issue count
  // of two.
  Bytes twoBytes = Hex("01 00*31 0700 02 00*31 0800");
  // The first parameter is the byte count for a card write (1656) but the number of entries for
  // adding or deleting blacklist items. Deleting with a null list means all entries and is marked
  // by code 1 and a total of 0; an empty list keeps code 0 and must not turn into a delete of
  // everything.
  const std::vector<Want> cases = {
      {"scan", request::Scan(9), cmd::VL2_CMD_SCAN_CARD, 0, 1, 0, {}},
      {"write", request::Write(9, SampleCard(0xE6E6, 0xAB5C)), cmd::VL2_CMD_WRITE_CARD, 0, 1, 1656,
       Hex("e6e6 5cab | " + kSampleTail)},
      {"erase", request::Erase(9), cmd::VL2_CMD_ERASE_CARD, 0, 1, 0, {}},
      {"get blacklist", request::GetBlacklist(9), cmd::VL2_CMD_GET_BLACK_LIST, 1, 1, 0, {}},
      {"add two", request::AddBlacklist(9, two), cmd::VL2_CMD_SET_BLACK_LIST, 0, 1, 2, twoBytes},
      {"add none", request::AddBlacklist(9, none), cmd::VL2_CMD_SET_BLACK_LIST, 0, 1, 0, {}},
      {"delete two", request::DeleteBlacklist(9, &two), cmd::VL2_CMD_DEL_BLACK_LIST, 0, 1, 2, twoBytes},
      {"delete an empty list", request::DeleteBlacklist(9, &none), cmd::VL2_CMD_DEL_BLACK_LIST, 0, 1, 0, {}},
      {"delete all", request::DeleteBlacklist(9, nullptr), cmd::VL2_CMD_DEL_BLACK_LIST, 1, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& h = c.got.Header;
    EXPECT_EQ(h.DeviceID, 9u);
    EXPECT_EQ(h.Command, c.command);
    EXPECT_EQ(h.Code, c.code);
    EXPECT_EQ(h.TotalNo, c.totalNo);
    EXPECT_EQ(h.Param1, c.param1);
    EXPECT_EQ(h.Param2, 0u);
    EXPECT_EQ(h.PayloadSize, c.payload.size());
    EXPECT_EQ(test::HexOf(c.got.DummyPayload.ToBytes()), test::HexOf(c.payload));
  }
}

// The announced size is set apart from the real number of bytes, so that a reply can be longer or
// shorter than its header says.
SimplePacket ReplyOf(Bytes payload, std::uint32_t announced) {
  SimplePacket p;
  p.Header.PayloadSize = announced;
  p.DummyPayload = proto::packet::Payload(std::move(payload));
  return p;
}

TEST(CardReplies, ScanTellsCardsBySize) {
  auto csn = DecodeScan(ReplyOf(Hex("01 04 deadbeef 00*28"), 34));
  ASSERT_TRUE(csn.has_value());
  EXPECT_EQ(csn->IsSmartCard, 0);
  ASSERT_TRUE(csn->GetCSNCard());
  EXPECT_EQ(csn->GetCSNCard()->Size, 4);
  EXPECT_EQ(csn->GetCSNCard()->Data[0], 0xDE);
  EXPECT_FALSE(csn->GetSmartCard());
  // The serial-number card fills only the first 34 bytes of Data; the rest must be zero.
  EXPECT_TRUE(std::all_of(csn->Data.begin() + 34, csn->Data.end(), [](auto b) { return b == 0; }));

  auto smart = DecodeScan(ReplyOf(util::record::Encode(SampleCard(1, 2)), 1656));
  ASSERT_TRUE(smart.has_value());
  EXPECT_EQ(smart->IsSmartCard, 1);
  EXPECT_FALSE(smart->GetCSNCard());
  ASSERT_TRUE(smart->GetSmartCard());
  // The checksums 1 and 2 are not the right ones for this card, yet it decodes and keeps them: a
  // scan does not verify checksums.
  EXPECT_TRUE(*smart->GetSmartCard() == SampleCard(1, 2));

  // An encrypted reply carries padding past its announced size.
  auto padded = DecodeScan(ReplyOf(Hex("06 20 41 00*31 | 00*14"), 34));
  // The reply holds 34 + 14 = 48 bytes. Judged by its real length it would match neither card
  // size, so the announced 34 has to decide.
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->GetCSNCard()->Type, 6);

  struct Bad {
    std::size_t bytes;
    std::uint32_t announced;
  };
  // In turn: nothing, one byte over a serial-number card, one byte under a smart card, and two
  // replies with fewer bytes than announced. The last has enough for a serial-number card but
  // announces a smart card, and must not be taken for the smaller kind.
  for (auto b : {Bad{0, 0}, Bad{35, 35}, Bad{1655, 1655}, Bad{10, 34}, Bad{34, 1656}}) {
    auto r = DecodeScan(ReplyOf(Bytes(b.bytes, 1), b.announced));
    ASSERT_FALSE(r.has_value()) << b.bytes << " " << b.announced;
    EXPECT_EQ(r.error().Text(), "Invalid card data");
  }
}

TEST(CardReplies, BlacklistIsWholeEntriesOnly) {
  auto none = DecodeBlacklist({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto two = DecodeBlacklist(Hex("00*31 01 0100 | 00*31 02 ffff"));
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].CardID[31], 1);
  EXPECT_EQ((*two)[1].IssueCount, 0xFFFF);

  // These lengths lie beside multiples of 34. With 35 or 67 bytes the first entry is complete, but
  // the whole reply still fails instead of returning that entry alone.
  for (std::size_t n : {1u, 33u, 35u, 67u}) {
    auto bad = DecodeBlacklist(Bytes(n, 0));
    ASSERT_FALSE(bad.has_value()) << n;
    EXPECT_EQ(bad.error().Text(), "Invalid blacklist item: unexpected EOF");
  }
}

}  // namespace
}  // namespace relvane::proto::command::card
