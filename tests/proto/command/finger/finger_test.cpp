/*
 * Checks the finger command's byte layout, request headers and image decoding without a device.
 * One helper builds the fingerprint whose encoded bytes and printed form are compared with fixed
 * text. Requests are built directly and their headers and payload read back, while image replies
 * are put together by hand, so that the decoder also meets sizes and data that disagree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/command/finger/finger.h"
#include "proto/packet/cmd/cmd.h"
#include "tests/support/record_golden.h"

namespace relvane::proto::command::finger {
namespace {

using namespace data;
using proto::packet::SimplePacket;
using test::Hex;
using util::conv::Bytes;
namespace cmd = proto::packet::cmd;

VL2Fingerprint Finger() {
  VL2Fingerprint f;
  f.Index = 3;
  f.Flag = 1;
  f.Data[0][0] = 0x11, f.Data[0][99] = 0x12;
  f.Data[1][383] = 0x21;
  return f;
}

// Four leading bytes, then two slots of 384: 1 + 98 + 1 + 284 bytes for the first and 383 + 1 for
// the second. The marks near the slots' ends make a shifted or swapped slot show.
const std::vector<test::Golden<FingerRecords>> kGolden{
    {"duress finger, two templates in their slots", Finger(), "03 01 0000 | 11 00*98 12 00*284 | 00*383 21"},
};
TEST(FingerRecords, Golden) { test::CheckGolden(kGolden); }

// Templates are biometric data, so even the form that prints field names must leave them out.
TEST(FingerRecords, TemplatesNeverPrint) { EXPECT_EQ(fmt::format("{:+}", Finger()), "{Index:3 Flag:1}"); }

TEST(FingerRequests, HeadersAndPayloads) {
  auto scan = request::Scan(9, 0, 0xFFFFFFFE);
  EXPECT_EQ(scan.Header.Command, cmd::VL2_CMD_SCAN_FINGERPRINT);
  EXPECT_EQ(scan.Header.Param1, 0u);
  EXPECT_EQ(scan.Header.Param2, 0xFFFFFFFEu) << "any format goes as given";
  EXPECT_EQ(scan.Header.PayloadSize, 0u);

  // Two 100-byte templates, each followed by 284 zeros; index and flag stay home.
  VL2Fingerprint f;
  f.Index = 7;
  for (std::size_t i = 0; i < 100; ++i) f.Data[0][i] = 0xA, f.Data[1][i] = 0xB;
  auto verify = request::Verify(9, f);
  EXPECT_EQ(verify.Header.Command, cmd::VL2_CMD_VERIFY_FINGERPRINT);
  // Two slots of 384 bytes; the whole record, with its four leading bytes, would be 772.
  EXPECT_EQ(verify.Header.PayloadSize, 768u);
  EXPECT_EQ(test::HexOf(verify.DummyPayload.ToBytes()), test::HexOf(Hex("0a*100 00*284 0b*100 00*284")));

  auto image = request::GetImage(9);
  EXPECT_EQ(image.Header.Command, cmd::VL2_CMD_GET_FINGERPRINT_IMAGE);
  for (const auto* p : {&scan, &verify, &image}) {
    EXPECT_EQ(p->Header.DeviceID, 9u);
    EXPECT_EQ(p->Header.Code, 0);
    EXPECT_EQ(p->Header.TotalNo, 1);
  }
}

// The packets carry only the two parameters and the joined data is given apart, so a test can make
// its length disagree with width x height.
exchange::DataReply ImageReply(std::vector<std::pair<std::uint32_t, std::uint32_t>> params, Bytes data) {
  exchange::DataReply r;
  for (auto [w, h] : params) {
    SimplePacket p;
    p.Header.Param1 = w;
    p.Header.Param2 = h;
    r.Packets.push_back(p);
  }
  r.Data = std::move(data);
  return r;
}

TEST(FingerReplies, ImageSizeFromTheFirstPacket) {
  // Split over packets: later packets' parameters do not count.
  auto image = DecodeImage(ImageReply({{3, 2}, {99, 99}}, {1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->Width, 3u);
  EXPECT_EQ(image->Height, 2u);
  EXPECT_EQ(image->Pixels, (Bytes{1, 2, 3, 4, 5, 6})) << "bytes past the image are ignored";

  // An image without width or height is an empty success, not an error, even with two bytes of
  // data there.
  for (auto [w, h] : {std::pair{0u, 5u}, std::pair{5u, 0u}}) {
    auto empty = DecodeImage(ImageReply({{w, h}}, {1, 2}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->Pixels.empty());
  }

  // Too few bytes, also where 32-bit arithmetic would wrap to a small size.
  auto shortImage = DecodeImage(ImageReply({{3, 2}}, {1, 2, 3, 4, 5}));
  ASSERT_FALSE(shortImage.has_value());
  EXPECT_EQ(shortImage.error().Text(), "Too short image data: 5 bytes for 3 x 2");
  // 65536 x 65536 is 2^32, which is 0 in 32 bits: a wrapped size would let these 16 bytes pass as
  // enough.
  auto wrap = DecodeImage(ImageReply({{0x10000, 0x10000}}, Bytes(16, 0)));
  ASSERT_FALSE(wrap.has_value());
  EXPECT_EQ(wrap.error().Text(), "Too short image data: 16 bytes for 65536 x 65536");
}

}  // namespace
}  // namespace relvane::proto::command::finger
