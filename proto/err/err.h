#pragma once

#include <cstdint>
#include <optional>

#include "proto/packet/error/error.h"
#include "proto/packet/header.h"
#include "util/err/error.h"

namespace relvane::proto::err {

// The device result code that a reply's 16-bit Code stands for: 0 and 1 are
// success, 2 and 256..265 short codes, anything else a negative code in
// 16-bit two's complement.
packet::error::VLCoreError ResultCode(std::uint16_t code);

// None when the reply header reports success (Code 0 or 1); otherwise the
// error "Packet error: <result name> <header with field names>".
std::optional<util::err::Error> GetPacketError(const packet::PacketHeader& header);

// One failed device of a multi-device command.
struct DeviceError {
  std::uint32_t DeviceID = 0;
  util::err::Error Error;
};

}  // namespace relvane::proto::err
