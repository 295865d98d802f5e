// Device clocks, time settings and daylight saving.

#include "gateway/master/command/domains.h"

#include "gateway/service/time/impl/time_impl.h"
#include "service/time/time.impl.pb.h"

namespace relvane::gateway::master::command::time {

namespace {

// The multi-device settings have their own texts, unlike those of the user domain: a failed
// SetMulti reads "Cannot set time multi", so it can be told from a failed Set by the text alone.
constexpr Row kRows[] = {
    {"Get", "Cannot get time"},
    {"Set", "Cannot set time"},
    {"SetMulti", "Cannot set time multi"},
    {"GetDSTConfig", "Cannot get dst config"},
    {"SetDSTConfig", "Cannot set dst config"},
    {"SetDSTConfigMulti", "Cannot set dst config multi"},
};

}  // namespace

Domain GetDomain() {
  return MakeDomain<qnex::time::TimeCalls>(service::time::impl::GetTimeImpl(), {kConfigRows, kRows});
}

}  // namespace relvane::gateway::master::command::time
