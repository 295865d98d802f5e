#pragma once

#include "proto/command/access/data/access.h"
#include "service/access/access.pb.h"
#include "util/err/error.h"

// Access groups, access levels and floor levels between the API and the
// device records. Towards the device a list longer than the record's 128
// entries is refused ("Too many <what>: <n> > 128"): the entries past it
// would be lost; names are labels in fixed-width text of 144 bytes, cut at a
// character boundary. Towards the client a count above 128 is taken as 128.
namespace relvane::gateway::service::access::impl {

namespace data = proto::command::access::data;

util::err::Result<data::VL2AccessGroup> convertToVL2AccessGroup(const qnex::access::AccessGroup& group);
util::err::Result<data::VL2AccessLevel> convertToVL2AccessLevel(const qnex::access::AccessLevel& level);
util::err::Result<data::VL2FloorLevel> convertToVL2FloorLevel(const qnex::access::FloorLevel& level);

qnex::access::AccessGroup convertToAccessGroup(const data::VL2AccessGroup& record);
qnex::access::AccessLevel convertToAccessLevel(const data::VL2AccessLevel& record);
qnex::access::FloorLevel convertToFloorLevel(const data::VL2FloorLevel& record);

// The floor indexes that reach the record fit its 16 bits; otherwise
// "Too large levels[i].floorSchedules[j].floorIndex: %v > 65535".
util::err::Status CheckFloorLevels(const google::protobuf::RepeatedPtrField<qnex::access::FloorLevel>& levels);

}  // namespace relvane::gateway::service::access::impl
