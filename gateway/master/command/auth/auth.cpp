// Authentication modes.

#include "gateway/master/command/domains.h"

#include "gateway/service/auth/impl/auth.h"
#include "service/auth/auth.svc.pb.h"

namespace relvane::gateway::master::command::auth {

namespace {

constexpr Row kRows[] = {
    {"GetConfig", "Cannot get config"},
    {"SetConfig", "Cannot set config"},
    {"SetConfigMulti", "Cannot set config multi"},
};

}  // namespace

Domain GetDomain() { return MakeDomain<qnex::auth::AuthCalls>(service::auth::impl::GetAuthImpl(), kRows); }

}  // namespace relvane::gateway::master::command::auth
