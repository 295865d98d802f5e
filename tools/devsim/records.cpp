/*
 * Builds the bytes of one event-log record from plain values, so callers need not know its layout.
 */
#include "tools/devsim/records.h"

#include <algorithm>

#include "util/record/record.h"

namespace relvane::tools::devsim {

// The code is cast without a check, so a number outside the known event codes can be sent too. A
// four-character entity sets the first four bytes and leaves the others at their initial value.
Bytes EventRecord(std::uint32_t id, std::uint32_t timestamp, std::uint32_t deviceID, std::uint16_t code,
                  std::string_view entity, std::uint8_t tnaKey, std::uint8_t flag) {
  using proto::command::event::data::EventCode;
  proto::command::event::data::VL2Event e{.ID = id,
                                          .Timestamp = timestamp,
                                          .DeviceID = deviceID,
                                          .Code = static_cast<EventCode>(code),
                                          .TNAKey = tnaKey,
                                          .Flag = flag};
  // As given, not trimmed: tests send exactly the bytes they mean.
  std::copy_n(entity.begin(), std::min(entity.size(), e.EntityID.size()), e.EntityID.begin());
  return util::record::Encode(e);
}

}  // namespace relvane::tools::devsim
