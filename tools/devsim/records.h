#pragma once

// Device records that simulated devices send on their own.

#include <cstdint>
#include <string_view>

#include "tools/devsim/wire.h"

namespace relvane::tools::devsim {

inline constexpr std::size_t kEventRecordSize = 48;

// A 48-byte event-log record: ID, Timestamp, DeviceID, the 32-byte entity
// (a user id as text, zero-padded), Code, TNAKey, Flag.
Bytes EventRecord(std::uint32_t id, std::uint32_t timestamp, std::uint32_t deviceID, std::uint16_t code,
                  std::string_view entity = {}, std::uint8_t tnaKey = 0, std::uint8_t flag = 0);

}  // namespace relvane::tools::devsim
