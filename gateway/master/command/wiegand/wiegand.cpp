// Wiegand formats and Wiegand devices.

#include "gateway/master/command/domains.h"

#include "gateway/service/wiegand/impl/wiegand_impl.h"
#include "service/wiegand/wiegand.impl.pb.h"

namespace relvane::gateway::master::command::wiegand {

namespace {

// Only the search text names Wiegand; GetDevice and SetDevice speak of plain "devices".
constexpr Row kRows[] = {
    {"SearchDevice", "Cannot search wiegand devices"},
    {"GetDevice", "Cannot get devices"},
    {"SetDevice", "Cannot set devices"},
};

}  // namespace

Domain GetDomain() {
  // The shared rows come first and the domain's own second, as in the thermal, time and tna
  // domains.
  return MakeDomain<qnex::wiegand::WiegandCalls>(service::wiegand::impl::GetWiegandImpl(), {kConfigRows, kRows});
}

}  // namespace relvane::gateway::master::command::wiegand
