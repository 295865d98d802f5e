#include "gateway/service/finger/impl/convert.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "util/log/log.h"

namespace relvane::gateway::service::finger::impl {

using proto::command::config::data::VL2FingerprintConfig;
using proto::command::finger::data::VL2Fingerprint;

namespace {

constexpr std::size_t kTemplates = VL2Fingerprint::kTemplates;
constexpr std::size_t kTemplateSize = VL2Fingerprint::kTemplateSize;

util::err::Status Reject(std::string message) {
  util::log::Error(message);
  return util::err::Fail(std::move(message));
}

std::uint8_t Flag(bool on) { return on ? 1 : 0; }

}  // namespace

// "3 templates of 10, 20 and 30 bytes": what is wrong, without the bytes.
std::string DescribeTemplates(const qnex::finger::FingerData* finger) {
  const int n = finger ? finger->templates_size() : 0;
  std::string out = fmt::format("{} template{}", n, n == 1 ? "" : "s");
  for (int i = 0; i < n; ++i) {
    out += i == 0 ? " of " : (i == n - 1 ? " and " : ", ");
    out += std::to_string(finger->templates(i).size());
  }
  return n ? out + " bytes" : out;
}

util::err::Status checkFingerprint(const qnex::finger::FingerData* finger) {
  const std::size_t n = finger ? static_cast<std::size_t>(finger->templates_size()) : 0;
  if (n != kTemplates)
    return Reject(fmt::format("There should be 2 templates per finger: {}", DescribeTemplates(finger)));
  for (const auto& t : finger->templates())
    if (t.size() > kTemplateSize) return Reject(fmt::format("Too large template: {} > {}", t.size(), kTemplateSize));
  return {};
}

util::err::Result<VL2Fingerprint> convertToVL2Fingerprint(const qnex::finger::FingerData& finger) {
  VL2Fingerprint r;
  Checked in;
  in.Check(checkFingerprint(&finger));
  in.Set(r.Index, "finger index", finger.index());
  in.Set(r.Flag, "finger flag", finger.flag());
  if (!in.ok()) return std::move(in).Finish(r);
  for (std::size_t i = 0; i < kTemplates; ++i) {
    const auto& t = At(finger.templates(), i);
    std::copy(t.begin(), t.end(), r.Data[i].begin());
  }
  return std::move(in).Finish(r);
}

qnex::finger::FingerData convertToFingerData(const VL2Fingerprint& record) {
  qnex::finger::FingerData f;
  f.set_index(record.Index);
  f.set_flag(record.Flag);
  for (const auto& slot : record.Data) f.add_templates(std::string(slot.begin(), slot.end()));
  return f;
}

qnex::finger::FingerConfig convertToFingerConfig(const VL2FingerprintConfig& r) {
  qnex::finger::FingerConfig c;
  c.set_securitylevel(static_cast<qnex::finger::SecurityLevel>(r.SecurityLevel));
  c.set_fastmode(static_cast<qnex::finger::FastMode>(r.FastMode));
  c.set_sensitivity(static_cast<qnex::finger::Sensitivity>(r.Sensitivity));
  c.set_sensormode(static_cast<qnex::finger::SensorMode>(r.SensorMode));
  c.set_templateformat(static_cast<qnex::finger::TemplateFormat>(r.TemplateFormat));
  c.set_scantimeout(r.ScanTimeout);
  c.set_advancedenrollment(r.AdvancedEnrollment == 1);
  c.set_showimage(r.ShowImage == 1);
  c.set_lfdlevel(static_cast<qnex::finger::LFDLevel>(r.LFDLevel));
  c.set_checkduplicate(r.CheckDuplicate == 1);
  return c;
}

util::err::Result<VL2FingerprintConfig> convertToVL2FingerConfig(const qnex::finger::FingerConfig& c) {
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
