#pragma once

// The built-in device behaviour, as handlers keyed by command code. Each
// domain adds an Install function here and a line in BuiltinHandlers.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "tools/devsim/device.h"

namespace relvane::tools::devsim {

struct HandlerTable {
  std::unordered_map<std::uint16_t, Handler> handlers;
};

// Capability, clock, hash key, reboot, resets, lock, firmware and resource uploads.
void InstallMaintenance(HandlerTable& table);
// Configuration records by mask, normal and extended space.
void InstallConfig(HandlerTable& table);
// Wiegand and RS-485 slave devices (tools/devsim/slave.h).
void InstallSlaves(HandlerTable& table);

// Every built-in domain, made once and shared by all devices.
std::shared_ptr<const HandlerTable> BuiltinHandlers();

}  // namespace relvane::tools::devsim
