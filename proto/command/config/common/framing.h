#pragma once

#include <cstdint>
#include <vector>

#include "proto/packet/header.h"
#include "proto/packet/packet.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

// The framing of configuration payloads: a main header {Mask, Size}, then
// blocks, each a header {Mask, Size} and Size bytes of record.
namespace relvane::proto::command::config::common {

// A configuration transfer: block headers and, in the same order, their bytes.
struct ConfigData {
  std::vector<packet::PayloadHeader> Headers;
  std::vector<util::conv::Bytes> Blocks;
};

// The blocks of a get reply. The main header is read but not checked; the
// list ends at the end of the payload or at a block header of Size 0. A
// block announced longer than the bytes left is cut to them.
util::err::Result<ConfigData> ParseConfigPayload(util::conv::ByteSpan payload);
// The same over a reply packet: its first PayloadSize payload bytes.
util::err::Result<ConfigData> GetConfigData(const packet::SimplePacket& reply);

// The payload of a set: main header {OR of the masks, sum of 8 + Size},
// then every block. Fails, before anything is sent, when a block's length
// differs from its header's Size. mainMask receives the OR of the masks.
util::err::Result<util::conv::Bytes> MakeSetConfigPayload(const ConfigData& data, std::uint32_t& mainMask);
// The set packet for a device in the normal (0x100) or extended (0x106) space.
util::err::Result<packet::SimplePacket> MakeSetConfigPacket(std::uint32_t deviceID, const ConfigData& data,
                                                            bool extended);
// The get packet for a device and mask (0x101 or 0x107), without payload.
packet::SimplePacket MakeGetConfigPacket(std::uint32_t deviceID, std::uint32_t mask, bool extended);

}  // namespace relvane::proto::command::config::common
