// Authentication modes.

#include "gateway/master/command/domains.h"

#include "gateway/service/auth/impl/auth_impl.h"
#include "service/auth/auth.impl.pb.h"

namespace relvane::gateway::master::command::auth {

// kConfigRows alone must cover the routed methods of the service: Init fails on one without a row.
Domain GetDomain() { return MakeDomain<qnex::auth::AuthCalls>(service::auth::impl::GetAuthImpl(), {kConfigRows}); }

}  // namespace relvane::gateway::master::command::auth
