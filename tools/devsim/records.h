#pragma once

// Device records that simulated devices send on their own.

#include <cstdint>
#include <string_view>

#include "proto/command/event/data/event.h"
#include "tools/devsim/wire.h"

namespace relvane::tools::devsim {

inline constexpr std::size_t kEventRecordSize = proto::command::event::data::VL2Event::kSize;

// An event-log record's bytes; the entity is the text as given (not
// trimmed), cut to its 32 bytes.
Bytes EventRecord(std::uint32_t id, std::uint32_t timestamp, std::uint32_t deviceID, std::uint16_t code,
                  std::string_view entity = {}, std::uint8_t tnaKey = 0, std::uint8_t flag = 0);

}  // namespace relvane::tools::devsim
