#include "gateway/service/finger/impl/convert.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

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
  const int n = finger ? finger->templates_size() : 0;
  if (n != static_cast<int>(kTemplates))
    return Reject(fmt::format("There should be 2 templates per finger: {}", DescribeTemplates(finger)));
  for (const auto& t : finger->templates())
    if (t.size() > kTemplateSize) return Reject(fmt::format("Too large template: {} > {}", t.size(), kTemplateSize));
  return {};
}

VL2Fingerprint convertToVL2Fingerprint(const qnex::finger::FingerData& finger) {
  VL2Fingerprint r;
  r.Index = static_cast<std::uint8_t>(finger.index());
  r.Flag = static_cast<std::uint8_t>(finger.flag());
  for (std::size_t i = 0; i < kTemplates && i < static_cast<std::size_t>(finger.templates_size()); ++i) {
    const auto& t = finger.templates(static_cast<int>(i));
    std::copy_n(t.begin(), std::min(t.size(), kTemplateSize), r.Data[i].begin());
  }
  return r;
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

VL2FingerprintConfig convertToVL2FingerConfig(const qnex::finger::FingerConfig& c) {
  VL2FingerprintConfig r;
  r.SecurityLevel = static_cast<std::uint8_t>(c.securitylevel());
  r.FastMode = static_cast<std::uint8_t>(c.fastmode());
  r.Sensitivity = static_cast<std::uint8_t>(c.sensitivity());
  r.SensorMode = static_cast<std::uint8_t>(c.sensormode());
  r.TemplateFormat = static_cast<std::uint8_t>(c.templateformat());
  r.ScanTimeout = static_cast<std::uint16_t>(c.scantimeout());
  r.AdvancedEnrollment = Flag(c.advancedenrollment());
  r.ShowImage = Flag(c.showimage());
  r.LFDLevel = static_cast<std::uint8_t>(c.lfdlevel());
  r.CheckDuplicate = Flag(c.checkduplicate());
  return r;
}

}  // namespace relvane::gateway::service::finger::impl
