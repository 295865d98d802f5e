/*
 * Copies job codes and their labels between the fixed device record and the repeated API list,
 * entry by entry and in order.
 */
#include "gateway/service/tna/impl/job_code.h"

namespace relvane::gateway::service::tna::impl {

namespace data = proto::command::event::data;

// Entries are appended and out is not cleared: a list of 3 and a record with 2 valid jobs give 5.
void convertToJobCodes(const data::VL2Job* job, JobCodes* out) {
  if (!job) return;
  for (const auto& j : util::record::Used(job->Jobs, job->NumOfJobs)) {
    auto* m = out->Add();
    m->set_code(j.Code);
    m->set_label(j.Label.Text());
  }
}

// Starts from an empty list, so the result holds this record's jobs alone.
JobCodes convertToJobCodes(const data::VL2Job* job) {
  JobCodes out;
  convertToJobCodes(job, &out);
  return out;
}

data::VL2Job convertToVL2JobData(const JobCodes& jobCodes) {
  data::VL2Job out;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(jobCodes.size()), data::VL2Job::kMaxJobs);
  out.NumOfJobs = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& j = jobCodes[static_cast<int>(i)];
    out.Jobs[i].Code = j.code();
    out.Jobs[i].Label.SetText(j.label());
  }
  return out;
}

}  // namespace relvane::gateway::service::tna::impl
