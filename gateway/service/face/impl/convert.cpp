/*
 * Converts face settings and authentication groups between device records and API messages.
 * Reading from a device copies each field and cannot fail. Writing can: convertToVL2FaceConfig
 * runs its numbers and enum values through a Checked object and returns the record only if they
 * all fit, while convertToVL2AuthGroups leaves the watch over repeated group IDs to RecordsOnce.
 * The two directions of the face configuration list the same fields, so a new setting has to be
 * added to both.
 */
#include "gateway/service/face/impl/convert.h"

#include "gateway/service/checked.h"

namespace relvane::gateway::service::face::impl {

using proto::command::config::data::VL2FaceConfig;
using proto::command::face::data::VL2AuthGroup;

namespace {
std::uint8_t Flag(bool on) { return on ? 1 : 0; }
}  // namespace

// Level and option bytes are cast to their enums without a check, so a value the enum does not
// name is passed on as its number.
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

// Numbers go through Set because a plain cast would quietly change them: 300 in an 8-bit field
// would become 44. Flags need no check, since Flag yields only 0 or 1. The error waits until
// Finish, so the record must not be used before that.
util::err::Result<VL2FaceConfig> convertToVL2FaceConfig(const qnex::face::FaceConfig& c) {
  VL2FaceConfig r;
  Checked in;
  in.Set(r.SecurityLevel, "securityLevel", c.securitylevel());
  in.Set(r.LightCondition, "lightCondition", c.lightcondition());
  in.Set(r.EnrollThreshold, "enrollThreshold", c.enrollthreshold());
  in.Set(r.DetectSensitivity, "detectSensitivity", c.detectsensitivity());
  in.Set(r.EnrollTimeout, "enrollTimeout", c.enrolltimeout());
  in.Set(r.LFDLevel, "LFDLevel", c.lfdlevel());
  r.QuickEnrollment = Flag(c.quickenrollment());
  in.Set(r.PreviewOption, "previewOption", c.previewoption());
  r.CheckDuplicate = Flag(c.checkduplicate());
  in.Set(r.OperationMode, "operationMode", c.operationmode());
  in.Set(r.MaxRotation, "maxRotation", c.maxrotation());
  in.Set(r.FaceWidthMin, "faceWidthMin", c.facewidthmin());
  in.Set(r.FaceWidthMax, "faceWidthMax", c.facewidthmax());
  in.Set(r.SearchRangeX, "searchRangeX", c.searchrangex());
  in.Set(r.SearchRangeWidth, "searchRangeWidth", c.searchrangewidth());
  in.Set(r.DetectDistanceMin, "detectDistanceMin", c.detectdistancemin());
  in.Set(r.DetectDistanceMax, "detectDistanceMax", c.detectdistancemax());
  r.WideSearch = Flag(c.widesearch());
  return std::move(in).Finish(r);
}

qnex::face::AuthGroup convertToAuthGroup(const VL2AuthGroup& r) {
  qnex::face::AuthGroup g;
  g.set_id(r.ID);
  g.set_name(r.Name.Text());
  return g;
}

// RecordsOnce gets two functions: the first builds the device record from a message, the second
// names the ID by which repeated groups are recognised.
util::err::Result<std::vector<VL2AuthGroup>> convertToVL2AuthGroups(
    const google::protobuf::RepeatedPtrField<qnex::face::AuthGroup>& groups) {
  return RecordsOnce(
      "Auth group", groups,
      [](const qnex::face::AuthGroup& g) {
        VL2AuthGroup r;
        r.ID = g.id();
        // A name is cut to its field rather than refused, so this Checked has no error to hand on
        // and Finish is not called.
        Checked in;
        in.SetLabel(r.Name, g.name());
        return r;
      },
      [](const VL2AuthGroup& r) { return r.ID; });
}

}  // namespace relvane::gateway::service::face::impl
