#pragma once

#include "proto/command/event/data/event.h"
#include "proto/command/event/data/tna.h"
#include "service/tna/tna.pb.h"

// Attendance settings and attendance and job-code log entries between device
// records and API messages. The job codes of a user are in job_code.h.
namespace relvane::gateway::service::tna::impl {

namespace data = proto::command::event::data;

qnex::tna::TNAConfig convertToTNAConfig(const data::VL2TNAConfig& config);
// A new record: nothing of the device's settings is kept. More schedules or
// labels than keys, or a mode or key beyond a byte, fail; labels are cut.
util::err::Result<data::VL2TNAConfig> convertToVL2TNAConfig(const qnex::tna::TNAConfig& config);

qnex::tna::TNALog convertToTNAEvent(const data::VL2TNAEvent& event);
qnex::tna::JobCodeLog convertToJobCodeEvent(const data::VL2JobCodeEvent& event);

}  // namespace relvane::gateway::service::tna::impl
