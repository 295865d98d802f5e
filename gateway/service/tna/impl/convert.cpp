#include "gateway/service/tna/impl/convert.h"

#include <fmt/format.h>

#include "gateway/service/event/impl/log_entry.h"
#include "gateway/service/tna/impl/job_code.h"
#include "gateway/service/checked.h"
#include "util/log/log.h"

namespace relvane::gateway::service::tna::impl {

qnex::tna::TNAConfig convertToTNAConfig(const data::VL2TNAConfig& c) {
  qnex::tna::TNAConfig out;
  out.set_mode(static_cast<qnex::tna::Mode>(c.TNAInfo.TNAMode));
  out.set_key(ConvertToKey(c.TNAInfo.TNAKey));
  out.set_isrequired(c.TNAInfo.TNARequired == 1);
  for (auto s : c.TNAInfo.TNASchedule) out.add_schedules(s);
  for (const auto& label : c.TNAExtInfo.TNALabel) out.add_labels(label.Text());
  return out;
}

util::err::Result<data::VL2TNAConfig> convertToVL2TNAConfig(const qnex::tna::TNAConfig& c) {
  data::VL2TNAConfig out;
  Checked in;
  in.Set(out.TNAInfo.TNAMode, "mode", c.mode());
  in.Set(out.TNAInfo.TNAKey, "key", c.key());
  out.TNAInfo.TNARequired = c.isrequired() ? 1 : 0;
  const auto schedules = in.Count("schedules", c.schedules(), out.TNAInfo.TNASchedule.size());
  for (std::size_t i = 0; i < schedules; ++i) out.TNAInfo.TNASchedule[i] = At(c.schedules(), i);
  const auto labels = in.Count("labels", c.labels(), out.TNAExtInfo.TNALabel.size());
  for (std::size_t i = 0; i < labels; ++i) in.SetLabel(out.TNAExtInfo.TNALabel[i], At(c.labels(), i));
  return std::move(in).Finish(out);
}

qnex::tna::TNALog convertToTNAEvent(const data::VL2TNAEvent& e) {
  const bool trace = util::log::Enabled(util::log::Level::Trace);
  if (trace) util::log::TraceLogger.Printf("VL2 Event: {}", e);
  qnex::tna::TNALog out;
  event::impl::FillLogEntry(e, &out);
  out.set_tnakey(ConvertToKey(e.TNAKey));
  if (trace) util::log::TraceLogger.Printf("TNA Event: {}", out.ShortDebugString());
  return out;
}

qnex::tna::JobCodeLog convertToJobCodeEvent(const data::VL2JobCodeEvent& e) {
  qnex::tna::JobCodeLog out;
  event::impl::FillLogEntry(e, &out);
  out.set_jobcode(e.JobCode);
  return out;
}

}  // namespace relvane::gateway::service::tna::impl
