/*
 * Turns configuration payloads into lists of block headers and bytes, and such lists back into
 * payloads and packets. Parsing tolerates a last block that is too short, whereas building refuses
 * a block whose length differs from its header, so a parsed config does not always build again.
 * The extended flag changes only the command, and the masks gathered while building the payload
 * also go into the packet itself.
 */
#include "proto/command/config/common/framing.h"

#include <algorithm>

#include "util/log/log.h"

namespace relvane::proto::command::config::common {

using packet::PayloadHeader;
using util::conv::ByteReader;
using util::conv::ByteSpan;
using util::conv::Bytes;
using util::conv::ByteWriter;
namespace log = util::log;
namespace cmd = packet::cmd;

util::err::Result<ConfigData> ParseConfigPayload(ByteSpan payload) {
  ByteReader r(payload);
  PayloadHeader main;
  auto mainSt = util::record::DecodeFrom(r, main);
  if (!mainSt) {
    auto e = util::err::Wrap("Invalid main header", mainSt.error());
    log::Error(e.Text());
    return std::unexpected(e);
  }
  if (log::Enabled(log::Level::Trace)) log::Trace(fmt::format("Main config hdr: {:+}", main));

  ConfigData out;
  while (!r.Empty()) {
    PayloadHeader hdr;
    if (auto st = util::record::DecodeFrom(r, hdr); !st) {
      auto e = util::err::Wrap("Invalid sub header", st.error());
      log::Error(e.Text());
      return std::unexpected(e);
    }
    if (log::Enabled(log::Level::Trace))
      log::Trace(fmt::format("Sub config hdr: {:+} {:#x}", hdr, r.Remaining()));
    if (hdr.Size == 0) break;
    std::size_t n = std::min<std::size_t>(hdr.Size, r.Remaining());
    auto block = r.Raw(n);
    // The header is kept as received even when its block was cut: a Size of 100 with 60 bytes left
    // gives a 60-byte block under a header that still says 100.
    out.Headers.push_back(hdr);
    out.Blocks.emplace_back(block->begin(), block->end());
  }
  // A payload that holds only the main header, or whose first block header has a Size of 0, is an
  // error and not an empty config.
  if (out.Headers.empty()) {
    util::err::Error e("No data for config");
    log::Error(e.Text());
    return std::unexpected(e);
  }
  return out;
}

util::err::Result<ConfigData> GetConfigData(const packet::SimplePacket& reply) {
  return ParseConfigPayload(reply.Data());
}

util::err::Result<Bytes> MakeSetConfigPayload(const ConfigData& data, std::uint32_t& mainMask) {
  // Every block is checked against its header before anything is sized: a
  // header that announces more than its block holds must not size the buffer.
  std::uint32_t mask = 0;
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < data.Headers.size(); ++i) {
    const auto& h = data.Headers[i];
    std::size_t len = i < data.Blocks.size() ? data.Blocks[i].size() : 0;
    if (len != h.Size) {
      auto e = util::err::Errorf("Invalid config data for {:#x}: {} != {}", h.Mask, h.Size, len);
      log::Error(e.Text());
      return std::unexpected(e);
    }
    mask |= h.Mask;
    // Each block adds its own 8-byte header: blocks of 20 and 12 bytes give 28 + 20 = 48. The main
    // header announces 48 and the buffer takes 56, because the main header does not count itself.
    size += 8 + static_cast<std::uint64_t>(len);
  }
  ByteWriter w(static_cast<std::size_t>(size) + 8);
  util::record::EncodeTo(w, PayloadHeader{mask, static_cast<std::uint32_t>(size)});
  for (std::size_t i = 0; i < data.Headers.size(); ++i) {
    util::record::EncodeTo(w, data.Headers[i]);
    w.Raw(data.Blocks[i]);
  }
  // Set on success only; after a failure the caller's value is unchanged.
  mainMask = mask;
  return w.Take();
}

util::err::Result<packet::SimplePacket> MakeSetConfigPacket(std::uint32_t deviceID, const ConfigData& data,
                                                            bool extended) {
  std::uint32_t mask = 0;
  auto payload = MakeSetConfigPayload(data, mask);
  if (!payload) return std::unexpected(payload.error());
  return packet::SimplePacket::New(deviceID, 0, extended ? cmd::VL2_CMD_SET_CONFIG_EX : cmd::VL2_CMD_SET_CONFIG, 0,
                                   mask, packet::Payload(std::move(*payload)));
}

packet::SimplePacket MakeGetConfigPacket(std::uint32_t deviceID, std::uint32_t mask, bool extended) {
  return packet::SimplePacket::New(deviceID, 0, extended ? cmd::VL2_CMD_GET_CONFIG_EX : cmd::VL2_CMD_GET_CONFIG, 0,
                                   mask);
}

}  // namespace relvane::proto::command::config::common
