// The face conversions and checks shared by the services that carry faces.

#include <functional>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/service/convert/face.h"
#include "tests/support/record_golden.h"
#include "util/record/record.h"

namespace relvane::gateway::service::convert {
namespace {

using proto::command::face::data::VL2Face;
using proto::command::face::data::VL2FaceEx;
using Faces = google::protobuf::RepeatedPtrField<qnex::face::FaceData>;

// Builds a face whose templates each repeat one letter, lowercase for visible and uppercase for
// infrared, so a slot's first byte tells which template landed there.
qnex::face::FaceData Face(std::uint32_t flag, int templates, int irTemplates, std::size_t templateSize = 10) {
  qnex::face::FaceData f;
  f.set_flag(flag);
  for (int i = 0; i < templates; ++i) f.add_templates(std::string(templateSize, static_cast<char>('a' + i)));
  for (int i = 0; i < irTemplates; ++i) f.add_irtemplates(std::string(templateSize, static_cast<char>('A' + i)));
  return f;
}

// The extended form keeps visible and infrared templates in one list, told
// apart by the IR flag of each slot; the way back splits them again.
TEST(ConvertFace, ExtendedTemplatesSplitByTheIRFlag) {
  // 257 is 256 + 1: the 256 bit selects the extended record, and the low byte is what the record's
  // own Flag keeps.
  auto f = Face(257, 3, 2);
  f.set_index(0x105);
  {
    Faces one;
    *one.Add() = f;
    EXPECT_EQ(convertToVL2FaceData(one).error().Text(), "Too large face index: 261 > 255");
  }
  f.set_index(5);
  f.set_imagedata("img");
  f.set_irimagedata("irimg");
  Faces faces;
  *faces.Add() = f;
  *faces.Add() = Face(1, 1, 4);  // classic: infrared data ignored
  // One call sorts the faces into two lists by their flag, so a face's position in its list can
  // differ from its position in the input.
  auto records = convertToVL2FaceData(faces);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->Extended.size(), 1u);
  ASSERT_EQ(records->Classic.size(), 1u);

  const auto& ex = records->Extended[0];
  EXPECT_EQ(ex.FaceIndex, 5);
  EXPECT_EQ(ex.Flag, 1);
  // Three visible and two infrared templates share one count; the visible ones take slots 0 to 2
  // and the infrared ones slots 3 and 4.
  EXPECT_EQ(ex.NumOfTemplate, 5);
  EXPECT_EQ(ex.ImageLen, 3u);
  EXPECT_EQ(ex.IRImageLen, 5);
  // The sixth pair stands for the first unused slot, which must be zero in both data and IR flag.
  const std::vector<std::pair<char, int>> slots{{'a', 0}, {'b', 0}, {'c', 0}, {'A', 1}, {'B', 1}, {0, 0}};
  for (std::size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(ex.TemplateData[i].Data[0], slots[i].first) << i;
    EXPECT_EQ(ex.TemplateData[i].Data[10], 0) << i;
    EXPECT_EQ(ex.TemplateData[i].IsIR, slots[i].second) << i;
  }

  const auto back = convertFromVL2FaceEx(ex);
  EXPECT_EQ(back.index(), 5);
  // The record holds only 1, so the way back has to add the 256 bit again for the face to be
  // recognised as extended.
  EXPECT_EQ(back.flag(), 257u);
  ASSERT_EQ(back.templates_size(), 3);
  ASSERT_EQ(back.irtemplates_size(), 2);
  // The original length of a template is not kept: the whole 552-byte slot comes back, 10 letters
  // and 542 zeros.
  EXPECT_EQ(back.templates(2), std::string(10, 'c') + std::string(542, '\0'));
  EXPECT_EQ(back.irtemplates(1), std::string(10, 'B') + std::string(542, '\0'));
  EXPECT_EQ(back.imagedata(), "img");
  EXPECT_EQ(back.irimagedata(), "irimg");

  // Any IR value but 1 is a visible template.
  auto odd = ex;
  // Slot 3 held the first infrared template; with the value 2 it moves to the visible list, making
  // 3 + 1 = 4.
  odd.TemplateData[3].IsIR = 2;
  EXPECT_EQ(convertFromVL2FaceEx(odd).templates_size(), 4);

  const auto& classic = records->Classic[0];
  EXPECT_EQ(classic.NumOfTemplate, 1);
  EXPECT_EQ(classic.Flag, 1);
  // Classic faces come first whatever the input order was: here the extended face was added first
  // and comes back second.
  const auto classicBack = convertToFaceData(records->Classic, records->Extended);
  ASSERT_EQ(classicBack.size(), 2u);
  EXPECT_EQ(classicBack[0].flag(), 1u);  // classic first
  EXPECT_EQ(classicBack[0].irtemplates_size(), 0);
  EXPECT_EQ(classicBack[1].flag(), 257u);
}

TEST(ConvertFace, ClassicSlotsComeBackWhole) {
  Faces faces;
  *faces.Add() = Face(0, 2, 0, 1000);
  (*faces.Mutable(0)->mutable_templates(1)) = std::string(3008, 'z');  // a full slot
  auto records = convertToVL2FaceData(faces);
  ASSERT_TRUE(records.has_value());
  const auto back = convertFromVL2Face(records->Classic[0]);
  ASSERT_EQ(back.templates_size(), 2);
  EXPECT_EQ(back.templates(0), std::string(1000, 'a') + std::string(2008, '\0'));
  EXPECT_EQ(back.templates(1), std::string(3008, 'z'));
  EXPECT_EQ(back.irtemplates_size(), 0);

  // One byte more than a slot holds is refused, not cut.
  (*faces.Mutable(0)->mutable_templates(1)) = std::string(3009, 'z');
  auto refused = convertToVL2FaceData(faces);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "Too large face template: 3009 > 3008");
}

// A face that does not fit its record is refused; the texts carry counts
// and lengths, never the biometric bytes.
TEST(ConvertFace, RefusesWhatTheRecordCannotHold) {
  // The limits are tried at the last accepted value and one past it. For extended faces the
  // visible and infrared templates count together, so 15 + 5 fits and 15 + 6 does not. For classic
  // faces infrared data is dropped, so even 40000 bytes of it cause no refusal.
  struct Case {
    const char* name;
    qnex::face::FaceData face;
    std::string error;  // empty: accepted
  };
  auto withImage = [](qnex::face::FaceData f, std::size_t image, std::size_t ir) {
    f.set_imagedata(std::string(image, 'i'));
    f.set_irimagedata(std::string(ir, 'r'));
    return f;
  };
  const std::vector<Case> cases{
      {"30 classic templates", Face(0, 30, 0), ""},
      {"31 classic templates", Face(0, 31, 0), "Too many face templates: 31 > 30"},
      {"classic ignores infrared", Face(0, 30, 5), ""},
      {"20 extended templates", Face(256, 15, 5), ""},
      {"21 extended templates", Face(256, 15, 6), "Too many face templates: 21 > 20"},
      {"classic image full", withImage(Face(0, 0, 0), 16384, 40000), ""},
      {"classic image too long", withImage(Face(0, 0, 0), 16385, 0), "Too large face image: 16385 > 16384"},
      {"extended images full", withImage(Face(256, 0, 0), 40960, 30720), ""},
      {"extended image too long", withImage(Face(256, 0, 0), 40961, 0), "Too large face image: 40961 > 40960"},
      {"infrared image too long", withImage(Face(256, 0, 0), 0, 30721), "Too large face IR image: 30721 > 30720"},
  };
  for (const auto& c : cases) {
    Faces faces;
    *faces.Add() = Face(0, 1, 0);
    *faces.Add() = c.face;
    auto records = convertToVL2FaceData(faces);
    if (c.error.empty()) {
      ASSERT_TRUE(records.has_value()) << c.name;
      const bool ex = c.face.flag() & kFaceFlagEx;
      // A small classic face precedes each case's face, so a classic case sits at Classic[1],
      // while an extended case is the first entry of its own list.
      const auto back = ex ? convertFromVL2FaceEx(records->Extended[0]) : convertFromVL2Face(records->Classic[1]);
      EXPECT_EQ(back.imagedata().size(), c.face.imagedata().size()) << c.name;
      EXPECT_EQ(back.irimagedata().size(), ex ? c.face.irimagedata().size() : 0u) << c.name;
      EXPECT_EQ(back.templates_size() + back.irtemplates_size(),
                c.face.templates_size() + (ex ? c.face.irtemplates_size() : 0)) << c.name;
    } else {
      ASSERT_FALSE(records.has_value()) << c.name;
      EXPECT_EQ(records.error().Text(), c.error) << c.name;
    }
  }
}

// A device record whose counts and lengths exceed its capacity is read up to
// the capacity and never beyond the record.
TEST(ConvertFace, DeviceCountsBeyondCapacityStopAtTheRecord) {
  // The record takes over 100 KB, with 30 slots of 3008 bytes and a 16384-byte image, so it is
  // kept on the heap rather than the stack. The counts set below are the largest their fields can
  // hold, as a device might send them.
  auto classic = std::make_unique<VL2Face>();
  classic->NumOfTemplate = 255;
  classic->ImageLen = 65535;
  // The count of 255 is held to 30 templates and the length of 65535 to 16384 bytes; without those
  // limits the reads would run past the record's arrays.
  auto face = convertFromVL2Face(*classic);
  EXPECT_EQ(face.templates_size(), 30);
  EXPECT_EQ(face.imagedata().size(), 16384u);

  auto ex = std::make_unique<VL2FaceEx>();
  ex->NumOfTemplate = 200;
  ex->ImageLen = 0xFFFFFFFF;
  ex->IRImageLen = 65535;
  face = convertFromVL2FaceEx(*ex);
  EXPECT_EQ(face.templates_size(), 20);
  EXPECT_EQ(face.imagedata().size(), 40960u);
  EXPECT_EQ(face.irimagedata().size(), 30720u);
}

}  // namespace
}  // namespace relvane::gateway::service::convert
