#pragma once

#include <cstdint>

#include <google/protobuf/repeated_ptr_field.h>

#include "proto/command/event/data/tna.h"
#include "service/tna/tna.pb.h"

// The job codes of a user and the attendance key, between device records and
// API messages. The user service converts a user's job codes and keys with
// these.
namespace relvane::gateway::service::tna::impl {

using JobCodes = google::protobuf::RepeatedPtrField<qnex::tna::JobCode>;

// The valid entries of the record (at most 16, whatever its count says) in
// entry order; none for no record.
void convertToJobCodes(const proto::command::event::data::VL2Job* job, JobCodes* out);
JobCodes convertToJobCodes(const proto::command::event::data::VL2Job* job);

// A new record with the list's entries; the callers pass at most 16, and
// only the first 16 of a longer list are kept.
proto::command::event::data::VL2Job convertToVL2JobData(const JobCodes& jobCodes);

// An attendance key byte as the API enumeration (a byte above 16 keeps its
// number), and the enumeration's low 8 bits for a record.
constexpr qnex::tna::Key ConvertToKey(std::uint8_t key) { return static_cast<qnex::tna::Key>(key); }
constexpr std::uint8_t ConvertToTNAKey(qnex::tna::Key key) { return static_cast<std::uint8_t>(key); }

}  // namespace relvane::gateway::service::tna::impl
