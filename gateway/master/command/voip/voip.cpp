// Intercom settings.

#include "gateway/master/command/domains.h"

#include "gateway/service/voip/impl/voip_impl.h"
#include "service/voip/voip.impl.pb.h"

namespace relvane::gateway::master::command::voip {

// As in the system domain, the shared kConfigRows are passed alone and no table is defined here.
Domain GetDomain() { return MakeDomain<qnex::voip::VOIPCalls>(service::voip::impl::GetVoipImpl(), {kConfigRows}); }

}  // namespace relvane::gateway::master::command::voip
