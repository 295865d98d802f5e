/*
 * Builds the payload of a resource upload as a run of headers, each followed by its item's bytes.
 * Plan alone decides which items go and with what headers; GetResourcePayload then copies them
 * into one buffer, while ResourcePayload joins shared parts. Both follow the same plan, which
 * keeps their bytes alike.
 */
#include "proto/command/maintenance/data/resource.h"

namespace relvane::proto::command::maintenance::data {

namespace {

// One item as it goes: its header and which item it is.
struct Entry {
  VL2ResourceHeader header;
  // Position in the caller's items, needed because skipped items make it differ from the position
  // in the plan.
  std::size_t item;
};

// The items a payload frames, in order (none: an empty payload). sizeOf(i)
// is the size of item i of n.
template <typename SizeOf>
std::vector<Entry> Plan(ResourceType type, std::uint32_t index, std::size_t count, std::size_t n, SizeOf sizeOf) {
  std::uint32_t tag;
  switch (type) {
    case ResourceType::NOTICE: tag = kResourceTagText; break;
    case ResourceType::BACKGROUND_IMAGE: tag = kResourceTagPNG; break;
    case ResourceType::SOUND: tag = kResourceTagWave; break;
    case ResourceType::SLIDE_IMAGES: {
      // Refuses the whole upload rather than sending fewer slides, and keeps sizeOf within the
      // items.
      if (count > n) return {};
      std::vector<Entry> out;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = sizeOf(i);
        if (size == 0) continue;
        // Sizes 5, 0 and 7 with a count of 3 give headers with index 0 and 2.
        out.push_back({{static_cast<std::uint32_t>(i), kResourceTagPNG, static_cast<std::uint32_t>(size)}, i});
      }
      return out;
    }
    default:
      return {};
  }
  if (n == 0) return {};
  // Only the first item goes and count is not looked at; an empty item still gets its header, with
  // size 0.
  return {{{index, tag, static_cast<std::uint32_t>(sizeOf(0))}, 0}};
}

}  // namespace

util::conv::Bytes GetResourcePayload(ResourceType type, std::uint32_t index, std::size_t count,
                                     std::span<const util::conv::ByteSpan> items) {
  const auto plan = Plan(type, index, count, items.size(), [&](std::size_t i) { return items[i].size(); });
  std::size_t total = 0;
  // For slides of 5 and 7 bytes this comes to 12 + 5 + 12 + 7 = 36.
  for (const auto& e : plan) total += VL2ResourceHeader::kSize + items[e.item].size();
  util::conv::ByteWriter w(total);
  for (const auto& e : plan) {
    util::record::EncodeTo(w, e.header);
    w.Raw(items[e.item]);
  }
  return w.Take();
}

util::conv::Bytes GetResourcePayload(ResourceType type, std::uint32_t index, std::size_t count,
                                     const std::vector<util::conv::Bytes>& items) {
  // The views borrow the bytes of items, which outlive the call below.
  std::vector<util::conv::ByteSpan> views(items.begin(), items.end());
  return GetResourcePayload(type, index, count, views);
}

packet::Payload ResourcePayload(ResourceType type, std::uint32_t index, std::size_t count,
                                std::span<const packet::Payload> items) {
  const auto plan = Plan(type, index, count, items.size(), [&](std::size_t i) { return items[i].size(); });
  if (plan.empty()) return {};
  // Every header in one small buffer of the payload's own; each part is a
  // slice of it.
  util::conv::ByteWriter w(plan.size() * VL2ResourceHeader::kSize);
  for (const auto& e : plan) util::record::EncodeTo(w, e.header);
  const packet::Payload headers(w.Take());
  std::vector<packet::Payload> parts;
  parts.reserve(2 * plan.size());
  for (std::size_t k = 0; k < plan.size(); ++k) {
    // Header k starts at byte 12 * k, so the third is at 24.
    parts.push_back(headers.Slice(k * VL2ResourceHeader::kSize, VL2ResourceHeader::kSize));
    parts.push_back(items[plan[k].item]);
  }
  return packet::Payload::Join(std::move(parts));
}

}  // namespace relvane::proto::command::maintenance::data
