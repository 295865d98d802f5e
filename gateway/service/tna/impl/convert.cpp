/*
 * Converts attendance settings and log events between device records and API messages, and builds
 * and applies the log filter. Conversions towards the device or into a filter run through a
 * Checked object and can fail as a whole; those towards the API cannot. A filter is built once by
 * convertToTNAFilter and then tested against events one at a time with Matches.
 */
#include "gateway/service/tna/impl/convert.h"

#include <algorithm>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "gateway/service/convert/log_entry.h"
#include "util/log/log.h"

namespace relvane::gateway::service::tna::impl {

qnex::tna::TNAConfig convertToTNAConfig(const data::VL2TNAConfig& c) {
  qnex::tna::TNAConfig out;
  out.set_mode(static_cast<qnex::tna::Mode>(c.TNAInfo.TNAMode));
  out.set_key(ConvertToKey(c.TNAInfo.TNAKey));
  out.set_isrequired(c.TNAInfo.TNARequired == 1);
  // Every slot of the fixed arrays is sent, used or not, so an entry's position in the list is its
  // slot number.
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
  // List position picks the slot: two schedules fill slots 0 and 1, and the rest stay as the new
  // record has them.
  for (std::size_t i = 0; i < schedules; ++i) out.TNAInfo.TNASchedule[i] = At(c.schedules(), i);
  const auto labels = in.Count("labels", c.labels(), out.TNAExtInfo.TNALabel.size());
  for (std::size_t i = 0; i < labels; ++i) in.SetLabel(out.TNAExtInfo.TNALabel[i], At(c.labels(), i));
  return std::move(in).Finish(out);
}

qnex::tna::TNALog convertToTNAEvent(const data::VL2TNAEvent& e) {
  // The level is read once, so the two trace lines appear together or not at all, and the texts
  // are not built when tracing is off.
  const bool trace = util::log::Enabled(util::log::Level::Trace);
  if (trace) util::log::TraceLogger.Printf("VL2 Event: {}", e);
  qnex::tna::TNALog out;
  convert::FillLogEntry(e, &out);
  out.set_tnakey(ConvertToKey(e.TNAKey));
  if (trace) util::log::TraceLogger.Printf("TNA Event: {}", out.ShortDebugString());
  return out;
}

qnex::tna::JobCodeLog convertToJobCodeEvent(const data::VL2JobCodeEvent& e) {
  qnex::tna::JobCodeLog out;
  convert::FillLogEntry(e, &out);
  out.set_jobcode(e.JobCode);
  return out;
}

util::err::Result<TNAFilter> convertToTNAFilter(const qnex::tna::TNAEventFilter& filter) {
  TNAFilter out;
  out.Start = filter.starttime();
  out.End = filter.endtime();
  Checked in;
  for (const auto& id : filter.userids()) {
    // An empty id takes any user; any other names one user exactly (a
    // blank one is refused, never read as any user).
    data::VL2UserID field{};
    if (!id.empty()) in.SetID(field, "User ID", id);
    out.UserIDs.emplace_back(field.Held());
  }
  for (int key : filter.tnakeys()) {
    // A key of 300 does not fit a byte. The entry pushed for it never takes effect, because Finish
    // then returns the failure instead of the filter.
    std::uint8_t k = 0;
    in.Set(k, "TNAKey", key);
    out.Keys.push_back(k);
  }
  return std::move(in).Finish(std::move(out));
}

// Both bounds are inclusive: with Start 100 and End 200, events at 100 and 200 pass and 201 does
// not. Within a list one matching entry is enough, so keys {0, 3} accept any key because of the 0.
bool TNAFilter::Matches(const data::VL2TNAEvent& event) const {
  if (Start != 0 && event.Timestamp < Start) return false;
  if (End != 0 && event.Timestamp > End) return false;
  const auto any = [](const auto& list, const auto& value, const auto& wildcard) {
    return list.empty() || std::ranges::any_of(list, [&](const auto& v) { return v == wildcard || v == value; });
  };
  if (!any(UserIDs, std::string(event.UserID.Held()), std::string())) return false;
  return any(Keys, event.TNAKey, std::uint8_t{0});
}

}  // namespace relvane::gateway::service::tna::impl
