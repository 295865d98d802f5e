#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/packet/packet.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"
#include "util/record/record.h"

namespace relvane::proto::command::maintenance::data {

// The kind of a resource upload.
enum class ResourceType : std::uint8_t {
  LANGUAGE_PACK = 0,  // sent raw, without a resource header
  NOTICE = 1,
  BACKGROUND_IMAGE = 2,
  SLIDE_IMAGES = 3,
  SOUND = 4,
};

// Tags of the resource header, little-endian: "TEXT", "PNG\0", "WAVE".
inline constexpr std::uint32_t kResourceTagText = 0x54584554;
inline constexpr std::uint32_t kResourceTagPNG = 0x00474E50;
inline constexpr std::uint32_t kResourceTagWave = 0x45564157;

// The 12-byte header in front of each resource of a multiple-resource upload.
struct VL2ResourceHeader {
  static constexpr std::size_t kSize = 12;
  std::uint32_t Index = 0;
  std::uint32_t Type = 0;  // the tag
  std::uint32_t Size = 0;  // data bytes that follow

  static constexpr auto Fields() {
    using namespace util::record;
    return FieldList{Field("Index", &VL2ResourceHeader::Index), Field("Type", &VL2ResourceHeader::Type),
                      Field("Size", &VL2ResourceHeader::Size)};
  }

  bool operator==(const VL2ResourceHeader&) const = default;
};

// The payload of a multiple-resource upload. Notice, background image and
// sound: one header {index, tag, size} and the first item. Slide images: for
// each of the first count items that is not empty, a header {position, PNG
// tag, size} and its bytes (positions of empty items are skipped, not
// renumbered). Language packs and unknown types give an empty payload, and so
// does input that breaks these limits (no item, or count beyond the items).
util::conv::Bytes GetResourcePayload(ResourceType type, std::uint32_t index, std::size_t count,
                                     std::span<const util::conv::ByteSpan> items);
util::conv::Bytes GetResourcePayload(ResourceType type, std::uint32_t index, std::size_t count,
                                     const std::vector<util::conv::Bytes>& items);

// The same payload, byte for byte, made of parts (packet::Payload::Join):
// the headers are small parts of their own and each item is the payload
// given, shared as it is, never copied. A request's images of megabytes go
// to the links where the request holds them, however many devices they go
// to; nothing here makes them one buffer.
packet::Payload ResourcePayload(ResourceType type, std::uint32_t index, std::size_t count,
                                std::span<const packet::Payload> items);

// Every record of this file, for the golden table and the fuzz target.
using ResourceRecords = util::record::List<VL2ResourceHeader>;

}  // namespace relvane::proto::command::maintenance::data
