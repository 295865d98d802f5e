/*
 * Converts faces between API messages and the two device formats, classic and extended, with the
 * extended bit of the message's flag choosing between them. Towards the device,
 * convertToVL2FaceData checks each face with checkFaceData and only then fills a record; the fill
 * functions narrow sizes with plain casts and rely on that check. From the device, the counts and
 * lengths in a record are limited to its arrays before anything is read. The extended bit is lost
 * in the record's flag byte and is set again on the way back.
 */
#include "gateway/service/face/impl/convert_face.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "util/log/log.h"

namespace relvane::gateway::service::face::impl {

using proto::command::face::data::VL2Face;
using proto::command::face::data::VL2FaceEx;

namespace {

util::err::Status Reject(std::string message) {
  util::log::Error(message);
  return util::err::Fail(std::move(message));
}

bool IsExtended(const qnex::face::FaceData& face) { return (face.flag() & kFaceFlagEx) != 0; }

// Copies at most the field's size; the rest of the field stays as it is.
template <typename Field>
void CopyInto(const std::string& from, Field& field) {
  // Fill functions clear the record first, so a short value ends up padded with zeros.
  std::copy_n(from.begin(), std::min(from.size(), field.size()), field.begin());
}

// Returns the first n bytes of the field, or the whole field if n is larger: a length of 500 on a
// 100-byte field gives 100 bytes. Zero bytes do not end the copy.
template <typename Field>
std::string Head(const Field& field, std::size_t n) {
  return std::string(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(std::min(n, field.size())));
}

}  // namespace

util::err::Status checkFaceData(const qnex::face::FaceData& face) {
  const bool ex = IsExtended(face);
  // Visible and infrared templates share the slots of an extended record, so 6 and 5 count as 11
  // against the limit. For a classic face, infrared data is neither counted here nor copied later.
  const std::size_t templates = face.templates_size() + (ex ? face.irtemplates_size() : 0);
  const std::size_t maxTemplates = ex ? VL2FaceEx::kMaxTemplates : VL2Face::kMaxTemplates;
  if (templates > maxTemplates)
    return Reject(fmt::format("Too many face templates: {} > {}", templates, maxTemplates));
  const std::size_t maxImage = ex ? VL2FaceEx::kMaxImage : VL2Face::kMaxImage;
  if (face.imagedata().size() > maxImage)
    return Reject(fmt::format("Too large face image: {} > {}", face.imagedata().size(), maxImage));
  if (ex && face.irimagedata().size() > VL2FaceEx::kMaxIRImage)
    return Reject(fmt::format("Too large face IR image: {} > {}", face.irimagedata().size(), VL2FaceEx::kMaxIRImage));
  return {};
}

void convertToVL2Face(const qnex::face::FaceData& face, VL2Face& r) {
  r = VL2Face{};
  r.FaceIndex = static_cast<std::uint8_t>(face.index());
  // The count is taken from the message while the loop below is limited to the slots; the two
  // agree only for a face that has passed checkFaceData.
  r.NumOfTemplate = static_cast<std::uint8_t>(face.templates_size());
  r.Flag = static_cast<std::uint8_t>(face.flag());
  r.ImageLen = static_cast<std::uint16_t>(face.imagedata().size());
  CopyInto(face.imagedata(), r.ImageData);
  const auto n = std::min<std::size_t>(face.templates_size(), VL2Face::kMaxTemplates);
  for (std::size_t i = 0; i < n; ++i) CopyInto(face.templates(static_cast<int>(i)), r.TemplateData[i]);
}

void convertToVL2Face(const qnex::face::FaceData& face, VL2FaceEx& r) {
  r = VL2FaceEx{};
  r.FaceIndex = static_cast<std::uint8_t>(face.index());
  r.NumOfTemplate = static_cast<std::uint8_t>(face.templates_size() + face.irtemplates_size());
  r.Flag = static_cast<std::uint8_t>(face.flag());  // the extended bit does not fit the byte
  r.ImageLen = static_cast<std::uint32_t>(face.imagedata().size());
  r.IRImageLen = static_cast<std::uint16_t>(face.irimagedata().size());
  CopyInto(face.imagedata(), r.ImageData);
  CopyInto(face.irimagedata(), r.IRImageData);
  // Visible templates first, then the infrared ones.
  std::size_t slot = 0;
  // Pointers to the lists are compared, not their contents, to tell which one is being copied.
  for (const auto* list : {&face.templates(), &face.irtemplates()}) {
    const bool ir = list == &face.irtemplates();
    for (const auto& t : *list) {
      // Stops at the last slot, so the array is never overrun even if the caller skipped the
      // check.
      if (slot == VL2FaceEx::kMaxTemplates) return;
      CopyInto(t, r.TemplateData[slot].Data);
      // This mark is what lets convertFromVL2FaceEx sort the templates back into the two lists.
      r.TemplateData[slot].IsIR = ir ? 1 : 0;
      ++slot;
    }
  }
}

// The first face that fails refuses the whole list. Order is kept only within each format: classic
// A, extended B, classic C gives Classic {A, C} and Extended {B}.
util::err::Result<VL2Faces> convertToVL2FaceData(const google::protobuf::RepeatedPtrField<qnex::face::FaceData>& faces) {
  VL2Faces out;
  for (const auto& face : faces) {
    if (auto st = checkFaceData(face); !st) return std::unexpected(st.error());
    if (IsExtended(face))
      convertToVL2Face(face, out.Extended.emplace_back());
    else
      convertToVL2Face(face, out.Classic.emplace_back());
  }
  return out;
}

qnex::face::FaceData convertFromVL2Face(const VL2Face& r) {
  qnex::face::FaceData f;
  f.set_index(r.FaceIndex);
  f.set_flag(r.Flag);
  const auto n = std::min<std::size_t>(r.NumOfTemplate, VL2Face::kMaxTemplates);
  // Templates are returned at full field size, including any zero padding, because a record stores
  // no length for them.
  for (std::size_t i = 0; i < n; ++i) f.add_templates(Head(r.TemplateData[i], VL2Face::kTemplateSize));
  f.set_imagedata(Head(r.ImageData, r.ImageLen));
  return f;
}

qnex::face::FaceData convertFromVL2FaceEx(const VL2FaceEx& r) {
  qnex::face::FaceData f;
  f.set_index(r.FaceIndex);
  // Restores the bit that the record's flag byte cannot hold; without it, a face read from a
  // device and sent back would be treated as classic.
  f.set_flag(r.Flag | kFaceFlagEx);
  const auto n = std::min<std::size_t>(r.NumOfTemplate, VL2FaceEx::kMaxTemplates);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& t = r.TemplateData[i];
    (t.IsIR == 1 ? f.add_irtemplates() : f.add_templates())->assign(t.Data.begin(), t.Data.end());
  }
  f.set_imagedata(Head(r.ImageData, r.ImageLen));
  f.set_irimagedata(Head(r.IRImageData, r.IRImageLen));
  return f;
}

std::vector<qnex::face::FaceData> convertToFaceData(std::span<const VL2Face> classic,
                                                    std::span<const VL2FaceEx> extended) {
  std::vector<qnex::face::FaceData> out;
  out.reserve(classic.size() + extended.size());
  for (const auto& r : classic) out.push_back(convertFromVL2Face(r));
  for (const auto& r : extended) out.push_back(convertFromVL2FaceEx(r));
  return out;
}

}  // namespace relvane::gateway::service::face::impl
