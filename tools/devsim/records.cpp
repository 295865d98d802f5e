#include "tools/devsim/records.h"

namespace relvane::tools::devsim {

Bytes EventRecord(std::uint32_t id, std::uint32_t timestamp, std::uint32_t deviceID, std::uint16_t code,
                  std::string_view entity, std::uint8_t tnaKey, std::uint8_t flag) {
  util::conv::ByteWriter w(kEventRecordSize);
  w.U32(id).U32(timestamp).U32(deviceID);
  w.Fixed(ByteSpan(reinterpret_cast<const std::uint8_t*>(entity.data()), entity.size()), 32);
  w.U16(code).U8(tnaKey).U8(flag);
  return w.Take();
}

}  // namespace relvane::tools::devsim
