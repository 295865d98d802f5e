/*
 * Registers set, get and delete handlers for access groups, access levels and floor levels by
 * handing each record type to the shared InstallTable template.
 */
#include "tools/devsim/access.h"

#include "proto/command/access/data/access.h"
#include "tools/devsim/table.h"

namespace relvane::tools::devsim {

namespace data = proto::command::access::data;
namespace c = proto::packet::cmd;

void InstallAccess(HandlerTable& t) {
  // Codes go in the order set, get, delete, and the lambda must take the same record type as the
  // template argument, returning its ID.
  InstallTable<data::VL2AccessGroup>(t, c::VL2_CMD_SET_ACCESS_GROUP, c::VL2_CMD_GET_ACCESS_GROUP,
                                     c::VL2_CMD_DEL_ACCESS_GROUP, [](const data::VL2AccessGroup& r) { return r.ID; });
  InstallTable<data::VL2AccessLevel>(t, c::VL2_CMD_SET_ACCESS_LEVEL, c::VL2_CMD_GET_ACCESS_LEVEL,
                                     c::VL2_CMD_DEL_ACCESS_LEVEL, [](const data::VL2AccessLevel& r) { return r.ID; });
  InstallTable<data::VL2FloorLevel>(t, c::VL2_CMD_SET_FLOOR_LEVEL, c::VL2_CMD_GET_FLOOR_LEVEL,
                                    c::VL2_CMD_DEL_FLOOR_LEVEL, [](const data::VL2FloorLevel& r) { return r.ID; });
}

}  // namespace relvane::tools::devsim
