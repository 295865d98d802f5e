#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/record/record.h"

// The face records of a device: the classic face, the extended face of the
// R8 generation with its templates, and the face authentication group.
// Users carry their faces as these records too. Images and templates are
// biometric data and never print.
namespace relvane::proto::command::face::data {

// The face flag bit that marks a warped image.
inline constexpr std::uint8_t kFaceFlagWarped = 1;

// A classic face: up to 30 templates of 3,008 bytes and an image of 16 KiB.
struct VL2Face {
  static constexpr std::size_t kSize = 106632;
  static constexpr std::size_t kMaxImage = 16384;
  static constexpr std::size_t kMaxTemplates = 30;
  static constexpr std::size_t kTemplateSize = 3008;
  std::uint8_t FaceIndex = 0;
  std::uint8_t NumOfTemplate = 0;
  std::uint8_t Flag = 0;
  std::uint8_t Reserved1 = 0;
  std::uint16_t ImageLen = 0;
  std::array<std::uint8_t, 2> Reserved2{};
  std::array<std::uint8_t, kMaxImage> ImageData{};
  std::array<std::array<std::uint8_t, kTemplateSize>, kMaxTemplates> TemplateData{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2Face;
    return FieldList{Field("FaceIndex", &R::FaceIndex),         Field("NumOfTemplate", &R::NumOfTemplate),
                      Field("Flag", &R::Flag),                   ReservedField("Reserved1", &R::Reserved1),
                      Field("ImageLen", &R::ImageLen),           ReservedField("Reserved2", &R::Reserved2),
                      SecretField("ImageData", &R::ImageData),   SecretField("TemplateData", &R::TemplateData)};
  }
  bool operator==(const VL2Face&) const = default;
};

// One template of an extended face; IsIR 1 marks an infrared template.
struct VL2TemplateR8 {
  static constexpr std::size_t kSize = 556;
  static constexpr std::size_t kDataSize = 552;
  std::array<std::uint8_t, kDataSize> Data{};
  std::uint8_t IsIR = 0;
  std::array<std::uint8_t, 3> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2TemplateR8;
    return FieldList{SecretField("Data", &R::Data), Field("IsIR", &R::IsIR), ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2TemplateR8&) const = default;
};

// An extended face: up to 20 templates, visible and infrared together, a
// visible image of 40 KiB and an infrared image of 30 KiB.
struct VL2FaceEx {
  static constexpr std::size_t kSize = 82816;
  static constexpr std::size_t kMaxImage = 40960;
  static constexpr std::size_t kMaxIRImage = 30720;
  static constexpr std::size_t kMaxTemplates = 20;
  std::uint8_t FaceIndex = 0;
  std::uint8_t NumOfTemplate = 0;
  std::uint8_t Flag = 0;
  std::uint8_t Reserved1 = 0;
  std::uint32_t ImageLen = 0;
  std::uint16_t IRImageLen = 0;
  std::array<std::uint8_t, 6> Reserved{};
  std::array<std::uint8_t, kMaxImage> ImageData{};
  std::array<std::uint8_t, kMaxIRImage> IRImageData{};
  std::array<VL2TemplateR8, kMaxTemplates> TemplateData{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2FaceEx;
    return FieldList{Field("FaceIndex", &R::FaceIndex),
                      Field("NumOfTemplate", &R::NumOfTemplate),
                      Field("Flag", &R::Flag),
                      ReservedField("Reserved1", &R::Reserved1),
                      Field("ImageLen", &R::ImageLen),
                      Field("IRImageLen", &R::IRImageLen),
                      ReservedField("Reserved", &R::Reserved),
                      SecretField("ImageData", &R::ImageData),
                      SecretField("IRImageData", &R::IRImageData),
                      SecretField("TemplateData", &R::TemplateData)};
  }
  bool operator==(const VL2FaceEx&) const = default;
};

// A face authentication group.
struct VL2AuthGroup {
  static constexpr std::size_t kSize = 180;
  std::uint32_t ID = 0;
  util::record::FixedText<144> Name{};
  std::array<std::uint8_t, 32> Reserved{};
  static constexpr auto Fields() {
    using namespace util::record;
    using R = VL2AuthGroup;
    return FieldList{Field("ID", &R::ID), Field("Name", &R::Name), ReservedField("Reserved", &R::Reserved)};
  }
  bool operator==(const VL2AuthGroup&) const = default;
};

// Every record of this file, for the golden table and the fuzz target.
using FaceRecords = util::record::List<VL2Face, VL2TemplateR8, VL2FaceEx, VL2AuthGroup>;

}  // namespace relvane::proto::command::face::data
