#include "gateway/service/face/impl/convert.h"

namespace relvane::gateway::service::face::impl {

using proto::command::config::data::VL2FaceConfig;
using proto::command::face::data::VL2AuthGroup;

namespace {
std::uint8_t Flag(bool on) { return on ? 1 : 0; }
}  // namespace

qnex::face::FaceConfig convertToFaceConfig(const VL2FaceConfig& r) {
  qnex::face::FaceConfig c;
  c.set_securitylevel(static_cast<qnex::face::FaceSecurityLevel>(r.SecurityLevel));
  c.set_lightcondition(static_cast<qnex::face::FaceLightCondition>(r.LightCondition));
  c.set_enrollthreshold(static_cast<qnex::face::FaceEnrollThreshold>(r.EnrollThreshold));
  c.set_detectsensitivity(static_cast<qnex::face::FaceDetectSensitivity>(r.DetectSensitivity));
  c.set_enrolltimeout(r.EnrollTimeout);
  c.set_lfdlevel(static_cast<qnex::face::FaceLFDLevel>(r.LFDLevel));
  c.set_quickenrollment(r.QuickEnrollment == 1);
  c.set_previewoption(static_cast<qnex::face::FacePreviewOption>(r.PreviewOption));
  c.set_checkduplicate(r.CheckDuplicate == 1);
  c.set_operationmode(static_cast<qnex::face::FaceOperationMode>(r.OperationMode));
  c.set_maxrotation(r.MaxRotation);
  c.set_facewidthmin(r.FaceWidthMin);
  c.set_facewidthmax(r.FaceWidthMax);
  c.set_searchrangex(r.SearchRangeX);
  c.set_searchrangewidth(r.SearchRangeWidth);
  c.set_detectdistancemin(r.DetectDistanceMin);
  c.set_detectdistancemax(r.DetectDistanceMax);
  c.set_widesearch(r.WideSearch == 1);
  return c;
}

VL2FaceConfig convertToVL2FaceConfig(const qnex::face::FaceConfig& c) {
  VL2FaceConfig r;
  r.SecurityLevel = static_cast<std::uint8_t>(c.securitylevel());
  r.LightCondition = static_cast<std::uint8_t>(c.lightcondition());
  r.EnrollThreshold = static_cast<std::uint8_t>(c.enrollthreshold());
  r.DetectSensitivity = static_cast<std::uint8_t>(c.detectsensitivity());
  r.EnrollTimeout = static_cast<std::uint16_t>(c.enrolltimeout());
  r.LFDLevel = static_cast<std::uint8_t>(c.lfdlevel());
  r.QuickEnrollment = Flag(c.quickenrollment());
  r.PreviewOption = static_cast<std::uint8_t>(c.previewoption());
  r.CheckDuplicate = Flag(c.checkduplicate());
  r.OperationMode = static_cast<std::uint8_t>(c.operationmode());
  r.MaxRotation = static_cast<std::uint8_t>(c.maxrotation());
  r.FaceWidthMin = static_cast<std::uint16_t>(c.facewidthmin());
  r.FaceWidthMax = static_cast<std::uint16_t>(c.facewidthmax());
  r.SearchRangeX = static_cast<std::uint16_t>(c.searchrangex());
  r.SearchRangeWidth = static_cast<std::uint16_t>(c.searchrangewidth());
  r.DetectDistanceMin = static_cast<std::uint8_t>(c.detectdistancemin());
  r.DetectDistanceMax = static_cast<std::uint8_t>(c.detectdistancemax());
  r.WideSearch = Flag(c.widesearch());
  return r;
}

qnex::face::AuthGroup convertToAuthGroup(const VL2AuthGroup& r) {
  qnex::face::AuthGroup g;
  g.set_id(r.ID);
  g.set_name(r.Name.Text());
  return g;
}

std::vector<VL2AuthGroup> convertToVL2AuthGroups(const google::protobuf::RepeatedPtrField<qnex::face::AuthGroup>& groups) {
  std::vector<VL2AuthGroup> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    auto& r = out.emplace_back();
    r.ID = g.id();
    r.Name.SetText(g.name());
  }
  return out;
}

}  // namespace relvane::gateway::service::face::impl
