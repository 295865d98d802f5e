#pragma once

#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "proto/command/config/data/credential.h"
#include "proto/command/face/data/face.h"
#include "service/face/face.pb.h"
#include "util/err/error.h"

// Face settings and face authentication groups between the API messages and
// the device records.
namespace relvane::gateway::service::face::impl {

// A flag is on when its byte is exactly 1; towards the device a number that
// its 8 or 16 bits cannot hold refuses the configuration ("Too large
// <field>: <value> > <max>"), and an unset field is written as 0.
qnex::face::FaceConfig convertToFaceConfig(const proto::command::config::data::VL2FaceConfig& record);
util::err::Result<proto::command::config::data::VL2FaceConfig> convertToVL2FaceConfig(const qnex::face::FaceConfig& config);

// The name trimmed of white space and cut to (or zero-padded to) 144 bytes;
// back, the text up to the first zero byte with ill-formed UTF-8 replaced.
// A list that names one group twice with different contents is refused,
// "Auth group <id> is given twice".
qnex::face::AuthGroup convertToAuthGroup(const proto::command::face::data::VL2AuthGroup& record);
util::err::Result<std::vector<proto::command::face::data::VL2AuthGroup>> convertToVL2AuthGroups(
    const google::protobuf::RepeatedPtrField<qnex::face::AuthGroup>& groups);

}  // namespace relvane::gateway::service::face::impl
