// System settings.

#include "gateway/master/command/domains.h"

#include "gateway/service/system/impl/system.h"
#include "service/system/system.svc.pb.h"

namespace relvane::gateway::master::command::system {

namespace {

constexpr Row kRows[] = {
    {"GetConfig", "Cannot get config"},
    {"SetConfig", "Cannot set config"},
    {"SetConfigMulti", "Cannot set config multi"},
};

}  // namespace

Domain GetDomain() { return MakeDomain<qnex::system::SystemCalls>(service::system::impl::GetSystemImpl(), kRows); }

}  // namespace relvane::gateway::master::command::system
