/*
 * Turns a finger message into the fixed-size device record and back. On the way to the device the
 * template check and the byte-sized index and flag come first, and the templates are copied into
 * their slots only when all of these pass. The way back takes each slot whole.
 */
#include "gateway/service/convert/finger.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "gateway/service/reject.h"
#include "util/log/log.h"

namespace relvane::gateway::service::convert {

using proto::command::finger::data::VL2Fingerprint;

namespace {

constexpr std::size_t kTemplates = VL2Fingerprint::kTemplates;
constexpr std::size_t kTemplateSize = VL2Fingerprint::kTemplateSize;

}  // namespace

// "3 templates of 10, 20 and 30 bytes": what is wrong, without the bytes;
// of a long list the first kShownTemplates sizes, "... bytes".
constexpr int kShownTemplates = 8;
std::string DescribeTemplates(const qnex::finger::FingerData* finger) {
  const int n = finger ? finger->templates_size() : 0;
  std::string out = fmt::format("{} template{}", n, n == 1 ? "" : "s");
  for (int i = 0; i < n && i < kShownTemplates; ++i) {
    // Three templates read "10, 20 and 30". With 10 templates the loop ends after the eighth, so
    // the last index is not reached and the sizes are joined by commas alone.
    out += i == 0 ? " of " : (i == n - 1 ? " and " : ", ");
    out += std::to_string(finger->templates(i).size());
  }
  if (n > kShownTemplates) out += ", ...";
  return n ? out + " bytes" : out;
}

util::err::Status checkFingerprint(const qnex::finger::FingerData* finger) {
  const std::size_t n = finger ? static_cast<std::size_t>(finger->templates_size()) : 0;
  // A null finger counts as 0 and is refused here, so the loop below can dereference the pointer.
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
  // The copy below has no bound of its own: a template over kTemplateSize would be written past
  // the end of its slot.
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
  // A 300-byte template stored by convertToVL2Fingerprint comes back as 384 bytes, the last 84 of
  // them zero.
  for (const auto& slot : record.Data) f.add_templates(std::string(slot.begin(), slot.end()));
  return f;
}

}  // namespace relvane::gateway::service::convert
