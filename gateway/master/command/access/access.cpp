// Access groups, access levels and floor levels.

#include "gateway/master/command/domains.h"

#include "gateway/service/access/impl/access_impl.h"
#include "service/access/access.impl.pb.h"

namespace relvane::gateway::master::command::access {

namespace {

// Init in dispatch.cpp matches each name here exactly with a method of the service, and fails on a
// row that names none. The text beside it is handed to that row's operation as its error text.
constexpr Row kRows[] = {
    {"GetLevelList", "Cannot get access level list"},
    {"AddLevel", "Cannot add access level"},
    {"AddLevelMulti", "Cannot add access level multi"},
    {"DeleteLevel", "Cannot delete access level"},
    {"DeleteLevelMulti", "Cannot delete access level multi"},
    {"DeleteAllLevel", "Cannot delete all access level"},
    {"DeleteAllLevelMulti", "Cannot delete all access level multi"},
    {"GetFloorLevelList", "Cannot get floor level list"},
    {"AddFloorLevel", "Cannot add floor level"},
    {"AddFloorLevelMulti", "Cannot add floor level multi"},
    {"DeleteFloorLevel", "Cannot delete floor level"},
    {"DeleteFloorLevelMulti", "Cannot delete floor level multi"},
    {"DeleteAllFloorLevel", "Cannot delete all floor level"},
    {"DeleteAllFloorLevelMulti", "Cannot delete all floor level multi"},
};

}  // namespace

// A method found neither in kRows nor in kListRows makes Init fail, unless kUnrouted lists it, so
// a method added to the service needs a row in one of the two.
Domain GetDomain() {
  return MakeDomain<qnex::access::AccessCalls>(service::access::impl::GetAccessImpl(), {kListRows, kRows});
}

}  // namespace relvane::gateway::master::command::access
