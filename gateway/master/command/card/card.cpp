// Cards: scanning and writing, card settings, blacklists and QR codes.

#include "gateway/master/command/domains.h"

#include "gateway/service/card/impl/card_impl.h"
#include "service/card/card.impl.pb.h"

namespace relvane::gateway::master::command::card {

namespace {

// Init looks a method up by its exact name, so the spelling here, as in Get1XConfig, must be that
// of the service definition. WriteQRCode is also listed in kAnsweredAtOnce, so Init would refuse
// the whole table if its request came to name a device.
constexpr Row kRows[] = {
    {"Scan", "Cannot scan card"},
    {"Erase", "Cannot erase card"},
    {"Write", "Cannot write card"},
    {"GetBlacklist", "Cannot get blacklist"},
    {"AddBlacklist", "Cannot add blacklist"},
    {"AddBlacklistMulti", "Cannot add blacklist multi"},
    {"DeleteBlacklist", "Cannot delete blacklist"},
    {"DeleteBlacklistMulti", "Cannot delete blacklist multi"},
    {"DeleteAllBlacklist", "Cannot delete all blacklist"},
    {"DeleteAllBlacklistMulti", "Cannot delete all blacklist multi"},
    {"Get1XConfig", "Cannot get 1x config"},
    {"Set1XConfig", "Cannot set 1x config"},
    {"Set1XConfigMulti", "Cannot set 1x config multi"},
    {"WriteQRCode", "Cannot write QR code"},
    {"GetQRConfig", "Cannot get QR config"},
    {"SetQRConfig", "Cannot set QR config"},
    {"SetQRConfigMulti", "Cannot set QR config multi"},
};

}  // namespace

// A method may have its row in either table; Init fails if it is in neither and kUnrouted does not
// list it.
Domain GetDomain() {
  return MakeDomain<qnex::card::CardCalls>(service::card::impl::GetCardImpl(), {kConfigRows, kRows});
}

}  // namespace relvane::gateway::master::command::card
