/*
 * Pins the byte layout of the face and group records, the headers and payloads of the requests
 * built from them, and how reply bytes are decoded back. Small builders make sample records with
 * marker bytes, which a golden table compares with exact bytes. The decoding tests then encode the
 * classic sample, or spell out group bytes, and feed the decoders whole, cut or overlong input. No
 * link or device takes part, and the tests share only constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proto/command/face/face.h"
#include "proto/packet/cmd/cmd.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::face {
namespace {

using namespace data;
using proto::packet::Payload;
using test::Hex;
using util::conv::Bytes;
namespace cmd = proto::packet::cmd;

// Markers sit on the first byte of the first template and the last byte of the last one, so a
// wrong template count or size shifts 0xBB away from the end of the encoded record.
VL2Face Classic() {
  VL2Face f;
  f.FaceIndex = 1;
  f.NumOfTemplate = 2;
  f.Flag = 1;
  f.ImageLen = 3;
  f.ImageData[0] = 9, f.ImageData[1] = 8, f.ImageData[2] = 7;
  f.TemplateData[0][0] = 0xAA;
  f.TemplateData[29][3007] = 0xBB;
  return f;
}

// ImageLen has four different bytes, so the golden text 04030201 proves little-endian order. It is
// no real length: the image array ends at index 40959.
VL2FaceEx Extended() {
  VL2FaceEx f;
  f.FaceIndex = 2;
  f.NumOfTemplate = 2;
  f.ImageLen = 0x01020304;
  f.IRImageLen = 2;
  f.ImageData[40959] = 0x11;
  f.IRImageData[0] = 0x22;
  f.TemplateData[0].Data[0] = 0x33;
  f.TemplateData[1].IsIR = 1;
  return f;
}

VL2AuthGroup Group(std::uint32_t id, std::string_view name) {
  VL2AuthGroup g;
  g.ID = id;
  g.Name.SetText(name);
  return g;
}

// In the expected text, 00*N stands for N zero bytes. The classic record adds up to 8 + 16384 + 30
// * 3008 = 106632 bytes and the extended one to 16 + 40960 + 30720 + 20 * 556 = 82816; the
// decoding tests cut at these sizes.
const std::vector<test::Golden<FaceRecords>> kGolden{
    {"classic face", Classic(), "01 02 01 00 0300 0000 | 090807 00*16381 | aa 00*3007 | 00*84224 | 00*3007 bb"},
    {"infrared template", VL2TemplateR8{{0x44}, 1, {}}, "44 00*551 01 000000"},
    {"extended face", Extended(),
     "02 02 00 00 04030201 0200 00*6 | 00*40959 11 | 22 00*30719 | 33 00*551 00 000000 | 00*552 01 000000 | "
     "00*10008"},
    {"authentication group", Group(7, "Lobby"), "07000000 4c6f626279 00*139 00*32"},
};
TEST(FaceRecords, Golden) { test::CheckGolden(kGolden); }

TEST(FaceRecords, ImagesAndTemplatesNeverPrint) {
  EXPECT_EQ(fmt::format("{:+}", Classic()), "{FaceIndex:1 NumOfTemplate:2 Flag:1 ImageLen:3}");
  auto ex = std::make_unique<VL2FaceEx>(Extended());
  const auto text = fmt::format("{:+}", *ex);
  EXPECT_EQ(text.find("ImageData"), std::string::npos);
  // Searching for "Data:" also catches longer field names that end in it, such as TemplateData.
  EXPECT_EQ(text.find("Data:"), std::string::npos) << text;
}

TEST(FaceRequests, HeadersAndPayloads) {
  const Payload image(Bytes{0xFF, 0xD8, 0xFF});
  struct Want {
    const char* name;
    proto::packet::SimplePacket got;
    cmd::Command command;
    std::uint16_t code;
    std::uint16_t totalNo;
    std::uint32_t param1;
    Bytes payload;
  };
  const GroupIDs ids{7, 9};
  // An empty list and a null pointer must stay distinct: the empty list gives code 0 with a count
  // of 0 in Param1, while null gives code 1 and TotalNo 0, which deletes every group.
  const GroupIDs none;
  const std::vector<Want> cases = {
      {"scan", request::Scan(9, 4), cmd::VL2_CMD_SCAN_FACE, 0, 1, 4, {}},
      {"normalize", request::Normalize(9, image), static_cast<cmd::Command>(0x1A2), 0, 1, 0, {0xFF, 0xD8, 0xFF}},
      {"extract, warped", request::Extract(9, image, true), cmd::VL2_CMD_EXTRACT_FACE_TEMPLATE, 1, 1, 0,
       {0xFF, 0xD8, 0xFF}},
      {"extract", request::Extract(9, image, false), cmd::VL2_CMD_EXTRACT_FACE_TEMPLATE, 0, 1, 0, {0xFF, 0xD8, 0xFF}},
      {"get groups", request::GetAuthGroup(9), cmd::VL2_CMD_GET_AUTH_GROUP, 1, 1, 0, {}},
      {"add three groups", request::AddAuthGroup(9, {Group(1, "a"), Group(2, "b"), Group(3, "c")}),
       cmd::VL2_CMD_SET_AUTH_GROUP, 0, 1, 3,
       Hex("01000000 61 00*175 02000000 62 00*175 03000000 63 00*175")},
      {"add none", request::AddAuthGroup(9, {}), cmd::VL2_CMD_SET_AUTH_GROUP, 0, 1, 0, {}},
      {"delete 7 and 9", request::DeleteAuthGroup(9, &ids), cmd::VL2_CMD_DEL_AUTH_GROUP, 0, 1, 2,
       Hex("07000000 09000000")},
      {"delete an empty list", request::DeleteAuthGroup(9, &none), cmd::VL2_CMD_DEL_AUTH_GROUP, 0, 1, 0, {}},
      {"delete all", request::DeleteAuthGroup(9, nullptr), cmd::VL2_CMD_DEL_AUTH_GROUP, 1, 0, 0, {}},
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
  // The image travels without a copy.
  EXPECT_EQ(request::Normalize(1, image).DummyPayload.Buffer(), image.Buffer());
}

TEST(FaceReplies, RecordsFromTheJoinedPayload) {
  const Bytes classic = util::record::Encode(Classic());
  auto face = DecodeFace(classic);
  ASSERT_TRUE(face.has_value());
  EXPECT_TRUE(**face == Classic());
  Bytes longer = classic;
  longer.resize(106640, 0xEE);
  face = DecodeFace(longer);
  ASSERT_TRUE(face.has_value()) << "bytes past the record are ignored";
  EXPECT_TRUE(**face == Classic());
  // One byte short of the 106632-byte record. A partial record reports "unexpected EOF", while
  // empty input reports plain "EOF".
  auto cut = DecodeFace(util::conv::ByteSpan(classic).first(106631));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Text(), "Invalid face data: unexpected EOF");
  auto none = DecodeFace({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "Invalid face data: EOF");

  auto ex = DecodeFaceEx(util::conv::ByteSpan(classic).first(82815));
  ASSERT_FALSE(ex.has_value());
  EXPECT_EQ(ex.error().Text(), "Invalid face R8 data: unexpected EOF");
  // The classic reply is longer than the 82816 bytes an extended record needs, so it decodes
  // without error even though its content is of the other kind.
  ex = DecodeFaceEx(classic);
  ASSERT_TRUE(ex.has_value()) << "the caller picks the record, never the reply's size";
}

TEST(FaceReplies, GroupsAreWholeRecordsOnly) {
  // Unlike a face reply, an empty group reply is valid and means no groups.
  auto none = DecodeAuthGroups({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto two = DecodeAuthGroups(Hex("01000000 61 00*175 02000000 62 00*175"));
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].ID, 2u);
  EXPECT_EQ((*two)[1].Name.Text(), "b");
  // A group takes 180 bytes, so 181 leaves one stray byte after a whole record, and the entire
  // reply is refused rather than returning the first group.
  auto odd = DecodeAuthGroups(Bytes(181, 0));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Text(), "Invalid auth group: unexpected EOF");
}

}  // namespace
}  // namespace relvane::proto::command::face
