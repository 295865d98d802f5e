/*
 * Copies the fingerprint settings field by field between the API message and the device record.
 * Reading cannot fail and passes the numbers on as they are. Writing sends the numbers through one
 * Checked, whose Finish yields either the whole record or the failure.
 */
#include "gateway/service/finger/impl/convert.h"

#include "gateway/service/checked.h"

namespace relvane::gateway::service::finger::impl {

using proto::command::config::data::VL2FingerprintConfig;

namespace {

std::uint8_t Flag(bool on) { return on ? 1 : 0; }

}  // namespace

qnex::finger::FingerConfig convertToFingerConfig(const VL2FingerprintConfig& r) {
  qnex::finger::FingerConfig c;
  c.set_securitylevel(static_cast<qnex::finger::SecurityLevel>(r.SecurityLevel));
  c.set_fastmode(static_cast<qnex::finger::FastMode>(r.FastMode));
  c.set_sensitivity(static_cast<qnex::finger::Sensitivity>(r.Sensitivity));
  c.set_sensormode(static_cast<qnex::finger::SensorMode>(r.SensorMode));
  c.set_templateformat(static_cast<qnex::finger::TemplateFormat>(r.TemplateFormat));
  c.set_scantimeout(r.ScanTimeout);
  // The byte is compared with 1, not with 0: a device byte of 2 reads as off, and writing that
  // message back stores 0.
  c.set_advancedenrollment(r.AdvancedEnrollment == 1);
  c.set_showimage(r.ShowImage == 1);
  c.set_lfdlevel(static_cast<qnex::finger::LFDLevel>(r.LFDLevel));
  c.set_checkduplicate(r.CheckDuplicate == 1);
  return c;
}

util::err::Result<VL2FingerprintConfig> convertToVL2FingerConfig(const qnex::finger::FingerConfig& c) {
  // SuccessiveScan is not set here, so a caller has to fill in the device's value before sending,
  // as WriteConfig does.
  VL2FingerprintConfig r;
  Checked in;
  in.Set(r.SecurityLevel, "securityLevel", c.securitylevel());
  in.Set(r.FastMode, "fastMode", c.fastmode());
  in.Set(r.Sensitivity, "sensitivity", c.sensitivity());
  in.Set(r.SensorMode, "sensorMode", c.sensormode());
  in.Set(r.TemplateFormat, "templateFormat", c.templateformat());
  in.Set(r.ScanTimeout, "scanTimeout", c.scantimeout());
  r.AdvancedEnrollment = Flag(c.advancedenrollment());
  r.ShowImage = Flag(c.showimage());
  in.Set(r.LFDLevel, "LFDLevel", c.lfdlevel());
  r.CheckDuplicate = Flag(c.checkduplicate());
  return std::move(in).Finish(r);
}

}  // namespace relvane::gateway::service::finger::impl
