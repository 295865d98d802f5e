// IP set-up of devices over UDP.

#include "gateway/master/command/domains.h"

#include "gateway/service/udp/impl/udp_impl.h"
#include "service/udp/udp.impl.pb.h"

namespace relvane::gateway::master::command::udp {

namespace {

constexpr Row kRows[] = {
    {"GetIPConfig", "Cannot get IPConfig"},
    {"SetIPConfig", "Cannot set IPConfig"},
};

}  // namespace

// kConfigRows is left out, unlike in the time and tna domains, so the two rows above are all the
// texts this domain passes.
Domain GetDomain() { return MakeDomain<qnex::udp::UDPCalls>(service::udp::impl::GetUdpImpl(), {kRows}); }

}  // namespace relvane::gateway::master::command::udp
