/*
 * Carries job codes between the device's fixed array with its count and the API's growing list.
 * Reading visits the used entries alone; writing checks the list's length against the array before
 * filling it.
 */
#include "gateway/service/convert/job_code.h"

#include "gateway/service/checked.h"
#include "util/record/record.h"

namespace relvane::gateway::service::convert {

namespace event_data = proto::command::event::data;

void convertToJobCodes(const event_data::VL2Job* job, JobCodes* out) {
  // A null job leaves the list as it was; otherwise entries are appended to what it already holds.
  if (!job) return;
  for (const auto& j : util::record::Used(job->Jobs, job->NumOfJobs)) {
    auto* m = out->Add();
    m->set_code(j.Code);
    m->set_label(j.Label.Text());
  }
}

JobCodes convertToJobCodes(const event_data::VL2Job* job) {
  JobCodes out;
  convertToJobCodes(job, &out);
  return out;
}

util::err::Result<event_data::VL2Job> convertToVL2JobData(const JobCodes& jobCodes) {
  event_data::VL2Job out;
  Checked in;
  const auto n = in.Count("job codes", jobCodes, event_data::VL2Job::kMaxJobs);
  in.Set(out.NumOfJobs, "job codes", n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& j = At(jobCodes, i);
    in.Set(out.Jobs[i].Code, "job code", j.code());
    in.SetLabel(out.Jobs[i].Label, j.label());
  }
  return std::move(in).Finish(out);
}

}  // namespace relvane::gateway::service::convert
