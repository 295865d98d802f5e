#pragma once

#include "proto/command/door/data/door.h"
#include "service/door/door.pb.h"
#include "util/err/error.h"

// Doors between the API and the device records. Towards the device more than
// 5 alarm actions of a kind or 16 approval groups are refused ("Too many
// <what> <door id>: <n> > <max>"), as is a number past its field; a missing
// relay, sensor or button is zero; towards the client an empty action slot
// and a part without device are left out.
namespace relvane::gateway::service::door::impl {

namespace data = proto::command::door::data;

util::err::Result<data::VL2Door> convertToVL2Door(const qnex::door::DoorInfo& door);
qnex::door::DoorInfo convertToDoorInfo(const data::VL2Door& record);
qnex::door::Status convertToStatus(const data::VL2DoorStatus& record);

// Every number of the doors that reaches a record fits its field; otherwise
// "Too large doors[i].<field>: %v > %v".
util::err::Status CheckDoors(const google::protobuf::RepeatedPtrField<qnex::door::DoorInfo>& doors);

}  // namespace relvane::gateway::service::door::impl
