#pragma once

// The device type and connection status belong to the packet layer (the
// handshake carries them); device commands use them under their own names.
#include "proto/packet/device/type.h"

namespace relvane::proto::command::device::data {

using ::relvane::proto::packet::device::Status;
using ::relvane::proto::packet::device::String;
using ::relvane::proto::packet::device::Type;

}  // namespace relvane::proto::command::device::data
