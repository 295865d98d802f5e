// System settings.

#include "gateway/master/command/domains.h"

#include "gateway/service/system/impl/system_impl.h"
#include "service/system/system.impl.pb.h"

namespace relvane::gateway::master::command::system {

Domain GetDomain() {
  // The shared kConfigRows are the only texts passed here, so a command outside them would need a
  // table of its own.
  return MakeDomain<qnex::system::SystemCalls>(service::system::impl::GetSystemImpl(), {kConfigRows});
}

}  // namespace relvane::gateway::master::command::system
