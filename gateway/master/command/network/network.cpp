// IP and wireless network settings.

#include "gateway/master/command/domains.h"

#include "gateway/service/network/impl/network_impl.h"
#include "service/network/network.impl.pb.h"

namespace relvane::gateway::master::command::network {

namespace {

// Pairs six request names for IP and WLAN settings with the text for each one's failure, and
// builds the command domain from that table and the network service's implementation.
constexpr Row kRows[] = {
    {"GetIPConfig", "Cannot get ip config"},
    {"SetIPConfig", "Cannot set ip config"},
    {"SetIPConfigMulti", "Cannot set ip config multi"},
    {"GetWLANConfig", "Cannot get wlan config"},
    {"SetWLANConfig", "Cannot set wlan config"},
    {"SetWLANConfigMulti", "Cannot set wlan config multi"},
};

}  // namespace

Domain GetDomain() {
  // Only the local table goes in, with no shared rows as the lift domain adds.
  return MakeDomain<qnex::network::NetworkCalls>(service::network::impl::GetNetworkImpl(), {kRows});
}

}  // namespace relvane::gateway::master::command::network
