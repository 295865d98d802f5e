#pragma once

#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "proto/command/config/data/settings.h"
#include "service/auth/auth.pb.h"
#include "util/err/error.h"

// The operator entry both ways, shared by the authentication and the
// operator services.
namespace relvane::gateway::service::convert {

// A fresh entry: the id exactly as given, zero-padded to 32 bytes, the
// level. An id or level that the entry cannot hold whole fails.
util::err::Result<proto::command::config::data::VL2Operator> convertToVL2Operator(const qnex::auth::Operator& op);
// The entries of a list in order: refused at the first operator that
// cannot be converted, and when two different entries name one id (the
// device keeps one operator per user): "Operator ID <id> is given twice".
util::err::Result<std::vector<proto::command::config::data::VL2Operator>> convertToVL2Operators(
    const google::protobuf::RepeatedPtrField<qnex::auth::Operator>& ops);
// The id up to its first zero byte, the level as it is.
qnex::auth::Operator convertFromVL2Operator(const proto::command::config::data::VL2Operator& op);

// An operator's user id as the 32-byte field holds it: exactly as given, for
// an id is a key. A cut id, one the device reads up to a zero byte, or an
// empty or blank one could name another user (or none) and hand it (or take
// from it) operator rights: "Operator ID is too long: <bytes> > 32",
// "Operator ID holds a zero byte", "Operator ID is empty", "Operator ID is
// only white space". The result is `userID` itself.
util::err::Result<std::string_view> OperatorID(std::string_view userID);
util::err::Status validateOperatorID(std::string_view userID);

}  // namespace relvane::gateway::service::convert
