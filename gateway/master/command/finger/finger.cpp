// Fingerprints: scanning, images, verification and sensor settings.

#include "gateway/master/command/domains.h"

#include "gateway/service/finger/impl/finger_impl.h"
#include "service/finger/finger.impl.pb.h"

namespace relvane::gateway::master::command::finger {

namespace {

// None of these has a Multi row; the only one for fingerprints is SetConfigMulti, from
// kConfigRows.
constexpr Row kRows[] = {
    {"Scan", "Cannot scan finger"},
    {"GetImage", "Cannot get image"},
    {"Verify", "Cannot verifiy finger"},
};

}  // namespace

Domain GetDomain() {
  // With the shared configuration rows first, six rows are bound to the one implementation.
  return MakeDomain<qnex::finger::FingerCalls>(service::finger::impl::GetFingerImpl(), {kConfigRows, kRows});
}

}  // namespace relvane::gateway::master::command::finger
