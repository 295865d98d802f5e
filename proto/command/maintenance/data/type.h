#pragma once

// The device type and connection status belong to the packet layer (the
// handshake carries them); device commands use them under their own names.
#include "proto/packet/device_type/type.h"

namespace relvane::proto::command::maintenance::data {

using ::relvane::proto::packet::device_type::Status;
using ::relvane::proto::packet::device_type::String;
using ::relvane::proto::packet::device_type::Type;

}  // namespace relvane::proto::command::maintenance::data
