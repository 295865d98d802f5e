#include "proto/command/maintenance/data/resource.h"

namespace relvane::proto::command::maintenance::data {

util::conv::Bytes GetResourcePayload(ResourceType type, std::uint32_t index, std::size_t count,
                                     std::span<const util::conv::ByteSpan> items) {
  auto entry = [](util::conv::ByteWriter& w, std::uint32_t idx, std::uint32_t tag, util::conv::ByteSpan data) {
    util::record::EncodeTo(w, VL2ResourceHeader{idx, tag, static_cast<std::uint32_t>(data.size())});
    w.Raw(data);
  };
  std::uint32_t tag;
  switch (type) {
    case ResourceType::NOTICE: tag = kResourceTagText; break;
    case ResourceType::BACKGROUND_IMAGE: tag = kResourceTagPNG; break;
    case ResourceType::SOUND: tag = kResourceTagWave; break;
    case ResourceType::SLIDE_IMAGES: {
      if (count > items.size()) return {};
      std::size_t total = 0;
      for (std::size_t i = 0; i < count; ++i) total += items[i].empty() ? 0 : VL2ResourceHeader::kSize + items[i].size();
      util::conv::ByteWriter w(total);
      for (std::size_t i = 0; i < count; ++i) {
        if (items[i].empty()) continue;
        entry(w, static_cast<std::uint32_t>(i), kResourceTagPNG, items[i]);
      }
      return w.Take();
    }
    default:
      return {};
  }
  if (items.empty()) return {};
  util::conv::ByteWriter w(VL2ResourceHeader::kSize + items[0].size());
  entry(w, index, tag, items[0]);
  return w.Take();
}

util::conv::Bytes GetResourcePayload(ResourceType type, std::uint32_t index, std::size_t count,
                                     const std::vector<util::conv::Bytes>& items) {
  std::vector<util::conv::ByteSpan> views(items.begin(), items.end());
  return GetResourcePayload(type, index, count, views);
}

}  // namespace relvane::proto::command::maintenance::data
