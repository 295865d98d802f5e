/*
 * Routes the master's device commands to the device implementation, each with the error text its
 * operation is given. The table is checked when the routes are built: a routed method without a
 * row, or a row without a routed method, makes Init fail. DeleteRootCA therefore must not get a
 * row here while kUnrouted lists it, since Init passes over it and would find the row unused.
 */
#include "gateway/master/command/domains.h"

#include "gateway/service/device/impl/device_impl.h"
#include "service/device/device.impl.pb.h"

namespace relvane::gateway::master::command::device {

namespace {

// The multi-device operations answer with their single twins' texts.
constexpr Row kRows[] = {
    {"GetInfo", "Cannot get device info"},
    {"GetCapability", "Cannot get device capability"},
    {"GetCapabilityInfo", "Cannot get capability info"},
    {"UpgradeFirmware", "Cannot upgrade firmware"},
    {"UpgradeFirmwareMulti", "Cannot upgrade firmware"},
    {"Lock", "Cannot lock"},
    {"LockMulti", "Cannot lock"},
    {"Unlock", "Cannot unlock"},
    {"UnlockMulti", "Cannot unlock"},
    {"Reboot", "Cannot reboot"},
    {"RebootMulti", "Cannot reboot"},
    {"FactoryReset", "Cannot factoryReset"},
    {"FactoryResetMulti", "Cannot factoryReset"},
    {"ClearDB", "Cannot clearDB"},
    {"ClearDBMulti", "Cannot clearDB"},
    {"ResetConfig", "Cannot resetConfig"},
    {"ResetConfigMulti", "Cannot resetConfig"},
    {"GetHashKey", "Cannot get hash key"},
    {"SetHashKey", "Cannot set hash key"},
};

}  // namespace

Domain GetDomain() {
  return MakeDomain<qnex::device::DeviceCalls>(service::device::impl::GetDeviceImpl(), {kRows});
}

}  // namespace relvane::gateway::master::command::device
