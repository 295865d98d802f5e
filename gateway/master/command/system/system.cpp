// System settings.

#include "gateway/master/command/domains.h"

#include "gateway/service/system/impl/system.h"
#include "service/system/system.svc.pb.h"

namespace relvane::gateway::master::command::system {

Domain GetDomain() {
  return MakeDomain<qnex::system::SystemCalls>(service::system::impl::GetSystemImpl(), {kConfigRows});
}

}  // namespace relvane::gateway::master::command::system
