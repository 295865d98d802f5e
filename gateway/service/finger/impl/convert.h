#pragma once

#include "proto/command/config/data/credential.h"
#include "service/finger/finger.pb.h"
#include "util/err/error.h"

// The fingerprint settings between the API message and the device record.
// The fingers themselves convert through gateway/service/convert/finger.h.
namespace relvane::gateway::service::finger::impl {

// The settings: a flag is on when its byte is exactly 1; towards the device
// a number that its 8 or 16 bits cannot hold refuses the configuration, the
// fields the API does not carry (the successive-scan setting among them) are
// written as 0.
qnex::finger::FingerConfig convertToFingerConfig(const proto::command::config::data::VL2FingerprintConfig& record);
util::err::Result<proto::command::config::data::VL2FingerprintConfig> convertToVL2FingerConfig(const qnex::finger::FingerConfig& config);

}  // namespace relvane::gateway::service::finger::impl
