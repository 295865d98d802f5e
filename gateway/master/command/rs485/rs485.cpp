// RS-485 channels and slave devices.

#include "gateway/master/command/domains.h"

#include "gateway/service/rs485/impl/rs485_impl.h"
#include "service/rs485/rs485.impl.pb.h"

namespace relvane::gateway::master::command::rs485 {

namespace {

// The names must match the call table's exactly, since operations are resolved by comparing the
// whole method name.
constexpr Row kRows[] = {
    {"SearchDevice", "Cannot search rs485 devices"},
    {"GetDevice", "Cannot get devices"},
    {"SetDevice", "Cannot set devices"},
};

}  // namespace

Domain GetDomain() {
  // The rows are joined in the order given, the kConfigRows ones before this file's own.
  return MakeDomain<qnex::rs485::RS485Calls>(service::rs485::impl::GetRS485Impl(), {kConfigRows, kRows});
}

}  // namespace relvane::gateway::master::command::rs485
