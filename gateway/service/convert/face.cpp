/*
 * Converts faces between API messages and the two device record layouts, classic and extended.
 * Towards the device, convertToVL2FaceData runs checkFaceData on each face, then lets the extended
 * flag bit choose the overload and the output list. Those overloads check sizes again, so they
 * also refuse an oversized face when called directly. From the device, counts and lengths are
 * clamped to the record instead of refused.
 */
#include "gateway/service/convert/face.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "gateway/service/reject.h"
#include "util/log/log.h"

namespace relvane::gateway::service::convert {

using proto::command::face::data::VL2Face;
using proto::command::face::data::VL2FaceEx;
using proto::command::face::data::VL2TemplateR8;

namespace {

bool IsExtended(const qnex::face::FaceData& face) { return (face.flag() & kFaceFlagEx) != 0; }

// Copies at most the field's size; the rest of the field stays as it is.
template <typename Field>
void CopyInto(const std::string& from, Field& field) {
  // A source longer than the field is cut without any error, so callers must have checked its
  // length first.
  std::copy_n(from.begin(), std::min(from.size(), field.size()), field.begin());
}

template <typename Field>
std::string Head(const Field& field, std::size_t n) {
  // Clamping n keeps a length reported by a device from reading past the field: a length above the
  // field's size yields the whole field.
  return std::string(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(std::min(n, field.size())));
}

}  // namespace

// Stops at the first failure, so the order of the checks decides which text the client gets.
// Infrared templates count towards the limit only for an extended face, whose record keeps both
// kinds in one list.
util::err::Status checkFaceData(const qnex::face::FaceData& face) {
  const bool ex = IsExtended(face);
  const std::size_t templates = static_cast<std::size_t>(face.templates_size()) +
                                (ex ? static_cast<std::size_t>(face.irtemplates_size()) : 0);
  const std::size_t maxTemplates = ex ? VL2FaceEx::kMaxTemplates : VL2Face::kMaxTemplates;
  if (templates > maxTemplates)
    return Reject(fmt::format("Too many face templates: {} > {}", templates, maxTemplates));
  const std::size_t maxImage = ex ? VL2FaceEx::kMaxImage : VL2Face::kMaxImage;
  if (face.imagedata().size() > maxImage)
    return Reject(fmt::format("Too large face image: {} > {}", face.imagedata().size(), maxImage));
  if (ex && face.irimagedata().size() > VL2FaceEx::kMaxIRImage)
    return Reject(fmt::format("Too large face IR image: {} > {}", face.irimagedata().size(), VL2FaceEx::kMaxIRImage));
  // A template cut to its slot would be another template than the client's.
  const std::size_t slot = ex ? VL2TemplateR8::kDataSize : VL2Face::kTemplateSize;
  for (const auto* list : {&face.templates(), &face.irtemplates()}) {
    for (const auto& t : *list)
      if (t.size() > slot) return Reject(fmt::format("Too large face template: {} > {}", t.size(), slot));
  }
  if (auto st = Fits<std::uint8_t>("face index", face.index()); !st) return Reject(st.error().Text());
  // The extended bit, 256, is taken out before the byte check because it would fail there by
  // itself: a flag of 257 is tested as 1 and passes, while 512 is still refused.
  if (auto st = Fits<std::uint8_t>("face flag", face.flag() & ~kFaceFlagEx); !st) return Reject(st.error().Text());
  return {};
}

util::err::Status convertToVL2Face(const qnex::face::FaceData& face, VL2Face& r) {
  // Starting from a fresh record matters because CopyInto leaves the tail of a field untouched;
  // without it, a shorter template or image would be followed by the caller's old bytes.
  r = VL2Face{};
  Checked in;
  in.Set(r.FaceIndex, "face index", face.index());
  in.Set(r.NumOfTemplate, "face templates", face.templates_size());
  // The flag is stored unmasked, so a face with the extended bit does not fit this record's byte
  // and is refused.
  in.Set(r.Flag, "face flag", face.flag());
  in.Set(r.ImageLen, "face image", face.imagedata().size());
  in.Check(BytesFit("Face image", face.imagedata().size(), r.ImageData.size()));
  const auto n = in.Count("face templates", face.templates(), VL2Face::kMaxTemplates);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& t = At(face.templates(), i);
    in.Check(BytesFit("Face template", t.size(), VL2Face::kTemplateSize));
    // Once any check has failed nothing more is copied, since CopyInto would cut an oversized
    // template to its slot.
    if (in.ok()) CopyInto(t, r.TemplateData[i]);
  }
  if (in.ok()) CopyInto(face.imagedata(), r.ImageData);
  return in.Status();
}

// On failure the record may be partly filled, as template lengths are checked only while the slots
// are being written; the caller must drop it.
util::err::Status convertToVL2Face(const qnex::face::FaceData& face, VL2FaceEx& r) {
  r = VL2FaceEx{};
  Checked in;
  in.Set(r.FaceIndex, "face index", face.index());
  in.Set(r.NumOfTemplate, "face templates", face.templates_size() + face.irtemplates_size());
  in.Set(r.Flag, "face flag", face.flag() & ~kFaceFlagEx);  // the extended bit has no place in the byte
  in.Set(r.ImageLen, "face image", face.imagedata().size());
  in.Set(r.IRImageLen, "face IR image", face.irimagedata().size());
  in.Check(BytesFit("Face image", face.imagedata().size(), r.ImageData.size()));
  in.Check(BytesFit("Face IR image", face.irimagedata().size(), r.IRImageData.size()));
  // This has to pass before the copy loop, which advances slot without a bound of its own.
  in.Check(CountFits("face templates",
                     static_cast<std::size_t>(face.templates_size()) + static_cast<std::size_t>(face.irtemplates_size()),
                     VL2FaceEx::kMaxTemplates));
  if (!in.ok()) return in.Status();
  CopyInto(face.imagedata(), r.ImageData);
  CopyInto(face.irimagedata(), r.IRImageData);
  // Visible templates first, then the infrared ones.
  std::size_t slot = 0;
  // With two visible templates and one infrared, slots 0 and 1 get IsIR 0 and slot 2 gets IsIR 1,
  // matching a NumOfTemplate of 3.
  for (const auto* list : {&face.templates(), &face.irtemplates()}) {
    const bool ir = list == &face.irtemplates();
    for (const auto& t : *list) {
      if (auto st = BytesFit("Face template", t.size(), VL2TemplateR8::kDataSize); !st) return st;
      CopyInto(t, r.TemplateData[slot].Data);
      r.TemplateData[slot].IsIR = ir ? 1 : 0;
      ++slot;
    }
  }
  return {};
}

util::err::Result<VL2Faces> convertToVL2FaceData(const google::protobuf::RepeatedPtrField<qnex::face::FaceData>& faces) {
  VL2Faces out;
  for (const auto& face : faces) {
    if (auto st = checkFaceData(face); !st) return std::unexpected(st.error());
    // Only the chosen branch is evaluated, so emplace_back adds a record to just one of the lists.
    // The record is filled in place, and if that fails the whole result is discarded with it.
    auto st = IsExtended(face) ? convertToVL2Face(face, out.Extended.emplace_back())
                               : convertToVL2Face(face, out.Classic.emplace_back());
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

qnex::face::FaceData convertFromVL2Face(const VL2Face& r) {
  qnex::face::FaceData f;
  f.set_index(r.FaceIndex);
  f.set_flag(r.Flag);
  const auto n = std::min<std::size_t>(r.NumOfTemplate, VL2Face::kMaxTemplates);
  // The record holds no length per template, so each comes back as a full slot, including the
  // padding after a shorter one.
  for (std::size_t i = 0; i < n; ++i) f.add_templates(Head(r.TemplateData[i], VL2Face::kTemplateSize));
  f.set_imagedata(Head(r.ImageData, r.ImageLen));
  return f;
}

qnex::face::FaceData convertFromVL2FaceEx(const VL2FaceEx& r) {
  qnex::face::FaceData f;
  f.set_index(r.FaceIndex);
  // Puts back the bit that was masked off when writing: a stored 1 becomes 257, so the face is
  // taken as extended if a client sends it back.
  f.set_flag(r.Flag | kFaceFlagEx);
  const auto n = std::min<std::size_t>(r.NumOfTemplate, VL2FaceEx::kMaxTemplates);
  for (std::size_t i = 0; i < n; ++i) {
    // An IsIR of exactly 1 sends the slot to the infrared list and any other value to the visible
    // one; order within each list is kept.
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

}  // namespace relvane::gateway::service::convert
