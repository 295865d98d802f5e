#include "gateway/service/tna/impl/convert.h"

#include <fmt/format.h>

#include "gateway/service/event/impl/log_entry.h"
#include "gateway/service/tna/impl/job_code.h"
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

data::VL2TNAConfig convertToVL2TNAConfig(const qnex::tna::TNAConfig& c) {
  data::VL2TNAConfig out;
  out.TNAInfo.TNAMode = static_cast<std::uint8_t>(c.mode());
  out.TNAInfo.TNAKey = ConvertToTNAKey(c.key());
  out.TNAInfo.TNARequired = c.isrequired() ? 1 : 0;
  for (std::size_t i = 0; i < out.TNAInfo.TNASchedule.size() && i < static_cast<std::size_t>(c.schedules_size()); ++i) {
    out.TNAInfo.TNASchedule[i] = c.schedules(static_cast<int>(i));
  }
  for (std::size_t i = 0; i < out.TNAExtInfo.TNALabel.size() && i < static_cast<std::size_t>(c.labels_size()); ++i) {
    out.TNAExtInfo.TNALabel[i].SetText(c.labels(static_cast<int>(i)));
  }
  return out;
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
