// The face service's conversions and checks, table by table.

#include <gtest/gtest.h>

#include <string>

#include "gateway/service/face/impl/convert.h"
#include "tests/support/record_golden.h"
#include "util/conv/text.h"
#include "util/record/record.h"

namespace relvane::gateway::service::face::impl {
namespace {

using proto::command::config::data::VL2FaceConfig;
using proto::command::face::data::VL2AuthGroup;

// Compares whole encoded records, so a field written at the wrong offset or width fails even if
// its own value is right. Both expected strings describe 38 bytes.
TEST(ConvertFaceConfig, BothWays) {
  // Only the security level set: every other byte 0.
  qnex::face::FaceConfig c;
  c.set_securitylevel(qnex::face::VL2_FACE_SECURITY_MORE_SECURE);
  EXPECT_EQ(test::HexOf(util::record::Encode(*convertToVL2FaceConfig(c))), test::HexOf(test::Hex("02 00*37")));

  // A number past its field is refused, not cut.
  const std::vector<std::pair<std::function<void(qnex::face::FaceConfig&)>, std::string>> refused{
      {[](auto& x) { x.set_enrolltimeout(0x10014); }, "Too large enrollTimeout: 65556 > 65535"},
      {[](auto& x) { x.set_maxrotation(0x11E); }, "Too large maxRotation: 286 > 255"},
      {[](auto& x) { x.set_facewidthmin(0x10002); }, "Too large faceWidthMin: 65538 > 65535"},
      {[](auto& x) { x.set_detectdistancemin(0x1FF); }, "Too large detectDistanceMin: 511 > 255"},
  };
  // Each row changes a fresh copy, so one field is out of range at a time. Cut to their widths,
  // the numbers would look plausible: 0x10014 would become a timeout of 20 and 0x11E a rotation of
  // 30.
  for (const auto& [set, error] : refused) {
    auto bad = c;
    set(bad);
    EXPECT_EQ(convertToVL2FaceConfig(bad).error().Text(), error);
  }

  // Every field, each at a value its field holds.
  c.set_lightcondition(qnex::face::VL2_FACE_LIGHT_CONDITION_DARK);
  c.set_enrollthreshold(qnex::face::VL2_FACE_ENROLL_THRESHOLD_9);
  c.set_detectsensitivity(qnex::face::VL2_FACE_DETECT_SENSITIVITY_HIGH);
  c.set_enrolltimeout(0x14);
  c.set_lfdlevel(qnex::face::VL2_FACE_LFD_LEVEL_MIDDLE);
  c.set_quickenrollment(true);
  c.set_previewoption(qnex::face::VL2_FACE_PREVIEW_FULL);
  c.set_checkduplicate(true);
  c.set_operationmode(qnex::face::VL2_FACE_OPERATION_MODE_VISUAL_AND_IR_FD_ONLY);
  c.set_maxrotation(0x1E);
  c.set_facewidthmin(0x0002);
  // Two different bytes reveal the order in the record: 0x0304 is written as 04 03.
  c.set_facewidthmax(0x0304);
  c.set_searchrangex(5);
  c.set_searchrangewidth(6);
  c.set_detectdistancemin(0xFF);
  c.set_detectdistancemax(100);
  c.set_widesearch(true);
  const char* kAll = "02 03 09 03 1400 02 01 02 01 02 1e 0200 0403 0500 0600 ff 64 01 00 00*14";
  EXPECT_EQ(test::HexOf(util::record::Encode(*convertToVL2FaceConfig(c))), test::HexOf(test::Hex(kAll)));

  // Back: a flag is on only when its byte is exactly 1.
  auto r = util::record::Decode<VL2FaceConfig>(test::Hex(kAll));
  ASSERT_TRUE(r.has_value());
  // The decoded byte was 1. Changing it to 2 separates a test for exactly 1 from a test for
  // nonzero, while the two other flags checked below keep their 1.
  r->QuickEnrollment = 2;
  const auto back = convertToFaceConfig(*r);
  EXPECT_FALSE(back.quickenrollment());
  EXPECT_TRUE(back.checkduplicate());
  EXPECT_TRUE(back.widesearch());
  EXPECT_EQ(back.enrolltimeout(), 20u);
  EXPECT_EQ(back.facewidthmax(), 0x304u);
  // The byte ff must come back as 255, not as a negative number.
  EXPECT_EQ(back.detectdistancemin(), 255u);
  EXPECT_EQ(back.operationmode(), qnex::face::VL2_FACE_OPERATION_MODE_VISUAL_AND_IR_FD_ONLY);
}

// Names follow another rule than numbers: one that is too long is shortened without an error,
// after the blanks around it are removed.
TEST(ConvertAuthGroup, NamesTrimmedCutAndRead) {
  google::protobuf::RepeatedPtrField<qnex::face::AuthGroup> groups;
  auto add = [&](std::uint32_t id, std::string name) {
    auto* g = groups.Add();
    g->set_id(id);
    g->set_name(std::move(name));
  };
  add(7, "  Lobby  ");
  add(8, std::string(200, 'x'));
  // 143 + 2 = 145 bytes, one more than the name holds, so the first byte of the two-byte character
  // is stored without its second.
  add(9, std::string(143, 'y') + "\xC3\xA9");  // cut inside the last character
  const auto converted = convertToVL2AuthGroups(groups);
  ASSERT_TRUE(converted);
  // This refers into the converted result, which has to outlive it.
  const auto& records = *converted;
  ASSERT_EQ(records.size(), 3u);
  // The id takes 4 bytes, lowest first, and the name 5 + 139 = 144, so its unused part is
  // zero-filled; 32 more zero bytes follow.
  EXPECT_EQ(test::HexOf(util::record::Encode(records[0])), test::HexOf(test::Hex("07000000 4c6f626279 00*139 00*32")));
  EXPECT_EQ(records[1].Name, util::record::FixedText<144>::Of(std::string(144, 'x')));

  EXPECT_EQ(convertToAuthGroup(records[0]).name(), "Lobby");
  EXPECT_EQ(convertToAuthGroup(records[1]).name(), std::string(144, 'x'));  // no zero byte: all 144
  // A cut character never reaches the client as ill-formed text.
  const auto cut = convertToAuthGroup(records[2]);
  EXPECT_EQ(cut.id(), 9u);
  // Just the intact part is compared exactly. What stands for the half character is left open as
  // long as the whole name is valid UTF-8.
  EXPECT_EQ(cut.name().substr(0, 143), std::string(143, 'y'));
  EXPECT_TRUE(util::conv::IsValidUTF8(cut.name()));
}

}  // namespace
}  // namespace relvane::gateway::service::face::impl
