// LED and buzzer signals of device states.

#include "gateway/master/command/domains.h"

#include "gateway/service/status/impl/status_impl.h"
#include "service/status/status.impl.pb.h"

namespace relvane::gateway::master::command::status {

Domain GetDomain() {
  return MakeDomain<qnex::status::StatusCalls>(service::status::impl::GetStatusImpl(), {kConfigRows});
}

}  // namespace relvane::gateway::master::command::status
