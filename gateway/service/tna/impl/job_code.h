#pragma once

#include <cstdint>

#include <google/protobuf/repeated_ptr_field.h>

#include "gateway/service/checked.h"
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

// A new record with the list's entries, or "Too many job codes: <n> > 16";
// labels are cut.
util::err::Result<proto::command::event::data::VL2Job> convertToVL2JobData(const JobCodes& jobCodes);

// An attendance key byte as the API enumeration (a byte above 16 keeps its
// number), and the enumeration for a record: "Too large key: <n> > 255"
// when no byte holds it.
constexpr qnex::tna::Key ConvertToKey(std::uint8_t key) { return static_cast<qnex::tna::Key>(key); }
inline util::err::Result<std::uint8_t> ConvertToTNAKey(qnex::tna::Key key) { return Narrow<std::uint8_t>("key", key); }

}  // namespace relvane::gateway::service::tna::impl
