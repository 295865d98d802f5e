#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include "proto/command/event/data/tna.h"
#include "service/tna/tna.pb.h"
#include "util/err/error.h"

// The job codes of a user between the device record and the API list. The
// attendance service and the user service both carry them.
namespace relvane::gateway::service::convert {

using JobCodes = google::protobuf::RepeatedPtrField<qnex::tna::JobCode>;

// The valid entries of the record (at most 16, whatever its count says) in
// entry order; none for no record.
void convertToJobCodes(const proto::command::event::data::VL2Job* job, JobCodes* out);
JobCodes convertToJobCodes(const proto::command::event::data::VL2Job* job);

// A new record with the list's entries, or "Too many job codes: <n> > 16";
// labels are cut.
util::err::Result<proto::command::event::data::VL2Job> convertToVL2JobData(const JobCodes& jobCodes);

}  // namespace relvane::gateway::service::convert
