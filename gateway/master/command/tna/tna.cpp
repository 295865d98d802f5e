// Time-and-attendance settings and logs.

#include "gateway/master/command/domains.h"

#include "gateway/service/tna/impl/tna_impl.h"
#include "service/tna/tna.impl.pb.h"

namespace relvane::gateway::master::command::tna {

namespace {

// These are the log reads alone; texts for the settings are not repeated here, since GetDomain
// passes kConfigRows ahead of this table.
constexpr Row kRows[] = {
    {"GetTNALog", "Cannot get tna log"},
    {"GetJobCodeLog", "Cannot get job code log"},
};

}  // namespace

Domain GetDomain() { return MakeDomain<qnex::tna::TNACalls>(service::tna::impl::GetTNAImpl(), {kConfigRows, kRows}); }

}  // namespace relvane::gateway::master::command::tna
