#pragma once

#include <string>

#include "proto/command/finger/data/finger.h"
#include "service/finger/finger.pb.h"
#include "util/err/error.h"

// Fingers between the API message and the device record, for every service
// that carries fingers (fingerprints, users).
namespace relvane::gateway::service::convert {

// Exactly two templates of at most 384 bytes each; a missing finger has no
// templates. The texts name counts and lengths only: templates are
// biometric secrets and never reach an error or a log. Logs the refusal.
util::err::Status checkFingerprint(const qnex::finger::FingerData* finger);
// What a finger holds, for such texts: "3 templates of 10, 20 and 30 bytes".
std::string DescribeTemplates(const qnex::finger::FingerData* finger);

// The record of a finger: the checks of checkFingerprint, an index and flag
// that fit a byte, each template in its slot followed by zeros.
util::err::Result<proto::command::finger::data::VL2Fingerprint> convertToVL2Fingerprint(const qnex::finger::FingerData& finger);
// The finger of a record: both whole 384-byte slots.
qnex::finger::FingerData convertToFingerData(const proto::command::finger::data::VL2Fingerprint& record);

}  // namespace relvane::gateway::service::convert
