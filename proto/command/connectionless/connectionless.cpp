/*
 * Builds, sends and decodes the UDP commands that need no connection: a broadcast search, and
 * reading or writing one device's IP settings. The Make functions produce fixed-size request
 * packets, and the handler methods send them through the shared packet handler. Each method opens
 * an exchange with a filter first, then sends, then waits, so a quick reply finds its exchange
 * already listening. A search collects many replies and decodes one record from each, while get
 * and set go through AskDevice, which takes a single reply from the addressed device. Failures are
 * logged by the public methods and returned as errors.
 */
#include "proto/command/connectionless/connectionless.h"

#include <algorithm>

#include "proto/command/config/common/framing.h"
#include "proto/command/config/kinds.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/settings/settings.h"
#include "util/conv/text.h"
#include "util/log/log.h"

namespace relvane::proto::command::connectionless {

namespace log = util::log;
namespace cmd = packet::cmd;
using config::data::VL2IPConfig;
using config::data::VL2IPConfigExt;
using packet::PayloadHeader;
using packet::SimplePacket;
using socket::udp::Datagram;
using socket::udp::kPayloadAreaSize;
using util::conv::ByteReader;
using util::conv::ByteSpan;
using util::conv::Bytes;
using util::err::Error;
using util::err::Result;
using util::err::Status;

namespace {

// Get and set both put this mask in param2, since the two IP records always travel together.
constexpr std::uint32_t kIPMask = config::kinds::kIP.ReadMask();  // 0x400004

// A request packet whose payload area is zero-filled to 988 bytes.
SimplePacket Request(std::uint32_t deviceID, cmd::Command c, std::uint32_t param2, const Bytes& payload) {
  // The copy stops at the end of the area, so a longer payload cannot write past it; a shorter one
  // leaves zeros behind it.
  Bytes area(kPayloadAreaSize, 0);
  std::copy_n(payload.begin(), std::min(payload.size(), area.size()), area.begin());
  auto p = SimplePacket::New(deviceID, 0, c, 0, param2, packet::Payload(std::move(area)));
  // Set after construction so that the header counts the real payload and not the padding: a
  // search has 988 payload bytes but a PayloadSize of 0.
  p.Header.PayloadSize = static_cast<std::uint32_t>(payload.size());
  return p;
}

std::string DeviceAddress(const std::string& ip) { return fmt::format("{}:{}", ip, kDevicePort); }

}  // namespace

// No device is known yet, so the device ID and param2 are both 0.
SimplePacket MakeSearchPacket() { return Request(0, cmd::VL2_CMD_UDP_DISCOVER, 0, {}); }

// The mask alone says what is wanted, so the payload stays empty.
SimplePacket MakeGetIPConfigPacket(std::uint32_t deviceID) {
  return Request(deviceID, cmd::VL2_CMD_UDP_GET_CONFIG, kIPMask, {});
}

Result<SimplePacket> MakeSetIPConfigPacket(std::uint32_t deviceID, const VL2IPConfig& ipConfig,
                                           const VL2IPConfigExt& ipConfigExt) {
  // Headers and blocks are matched by position: index 0 is the basic record, index 1 the
  // extension. Reordering one list without the other would label a record with the wrong mask and
  // size.
  config::common::ConfigData data;
  data.Headers = {PayloadHeader{config::kinds::kIP.masks[0], config::kinds::kIP.sizes[0]},
                  PayloadHeader{config::kinds::kIP.masks[1], config::kinds::kIP.sizes[1]}};
  data.Blocks = {util::record::Encode(ipConfig), util::record::Encode(ipConfigExt)};
  std::uint32_t mask = 0;
  auto payload = config::common::MakeSetConfigPayload(data, mask);
  if (!payload) return std::unexpected(payload.error());
  // The packet carries kIPMask; the local mask only serves the call above.
  return Request(deviceID, cmd::VL2_CMD_UDP_SET_CONFIG, kIPMask, *payload);
}

Result<IPConfigs> ParseIPConfigReply(ByteSpan payload) {
  ByteReader r(payload);
  IPConfigs out;
  auto block = [&](auto& record) -> Status {
    // Asks for both headers and the whole record at once, so a reply cut short is refused before
    // any of the block is consumed, and the skip below has its bytes.
    if (auto st = r.Need(2 * PayloadHeader::kSize + record.kSize); !st) return st;
    (void)r.Skip(2 * PayloadHeader::kSize);  // main and sub header, not checked
    return util::record::DecodeFrom(r, record);
  };
  // Both calls share one reader, so the second starts where the first ended. The order must stay,
  // because the skipped headers would not reveal a swap.
  if (auto st = block(out.IPConfig); !st) return util::err::Fail("Invalid ipconfig data", st.error());
  if (auto st = block(out.IPConfigExt); !st) return util::err::Fail("Invalid ipconfig data", st.error());
  return out;
}

Result<std::vector<VL2UdpDeviceInfo>> DefaultUDPCmdHandler::SearchDevice(std::int64_t timeoutMs) {
  // One copy serves the whole search, so the cut, the exchange and the warning use the same
  // bounds.
  const auto limits = limits_;
  // With the default limit, 90000 msec becomes 60000; shorter time-outs pass unchanged.
  if (timeoutMs > limits.MaxTimeoutMs) {
    log::Warn(fmt::format("Search time-out of {} msec cut to {} msec", timeoutMs, limits.MaxTimeoutMs));
    timeoutMs = limits.MaxTimeoutMs;
  }
  // Only search replies that carry a whole record count.
  auto exchange = packetHandler_.Open(
      [](const Datagram& d) {
        const auto& h = d.Packet.GetHeader();
        return h.Command == cmd::VL2_CMD_UDP_DISCOVER && h.PayloadSize >= VL2UdpDeviceInfo::kSize;
      },
      limits.MaxRecords);
  if (auto st = packetHandler_.SendPacket(fmt::format("{}:{}", kBroadcastAddr, kDevicePort), MakeSearchPacket());
      !st) {
    auto e = util::err::Wrap("Cannot send the UDP search packet", st.error());
    log::Error(e.Text());
    return std::unexpected(e);
  }
  auto replies = exchange->Collect(timeoutMs);
  if (!replies) {
    auto e = util::err::Wrap("Cannot receive the UDP search packets",
                             util::err::Wrap("Cannot receive UDP packet multi", replies.error()));
    log::Error(e.Text());
    return std::unexpected(e);
  }
  // Reaching the limit is no error: the records gathered so far are still returned, though more
  // devices may exist.
  if (replies->size() >= limits.MaxRecords) {
    log::Warn(fmt::format("Search ended at its limit of {} records", limits.MaxRecords));
  }
  std::vector<VL2UdpDeviceInfo> found;
  found.reserve(replies->size());
  for (const auto& d : *replies) {
    VL2UdpDeviceInfo info;
    ByteReader r(d.Packet.DummyPayload.Span());
    // A single record that cannot be decoded fails the whole search. Records are not merged by
    // device ID here, and an empty reply list gives an empty result.
    if (auto st = util::record::DecodeFrom(r, info); !st) {
      auto e = util::err::Wrap("Invalid device info", st.error());
      log::Error(e.Text());
      return std::unexpected(e);
    }
    found.push_back(info);
  }
  if (log::Enabled(log::Level::Trace)) log::Trace(fmt::format("Found {} devices", found.size()));
  return found;
}

Result<SimplePacket> DefaultUDPCmdHandler::AskDevice(std::uint32_t deviceID, const std::string& ip,
                                                    const SimplePacket& request) {
  // Resolved first so that the filter can compare a datagram's sender with an endpoint instead of
  // text.
  auto to = packetHandler_.Resolve(DeviceAddress(ip));
  if (!to) return std::unexpected(to.error());
  const auto from = *to;
  const auto command = request.GetHeader().Command;
  // The filter captures copies and so does not depend on the request. The limit of 1 fits a
  // command that has one answer.
  auto exchange = packetHandler_.Open(
      [from, command, deviceID](const Datagram& d) {
        const auto& h = d.Packet.GetHeader();
        return d.From == from && h.Command == command && h.DeviceID == deviceID;
      },
      1);
  if (auto st = packetHandler_.SendPacket(DeviceAddress(ip), request); !st) return std::unexpected(st.error());
  return exchange->Receive(settings::GetTimeoutConfig().CmdTimeout);
}

Result<IPConfigs> DefaultUDPCmdHandler::GetIPConfig(std::uint32_t deviceID, const std::string& ip) {
  auto fail = [&](Error e) {
    log::WithField("devID", deviceID).Error(e.Text());
    return std::unexpected(std::move(e));
  };
  auto reply = AskDevice(deviceID, ip, MakeGetIPConfigPacket(deviceID));
  if (!reply) return fail(util::err::Wrap("Cannot get IP config", reply.error()));
  const auto& h = reply->GetHeader();
  // AskDevice's filter already demands both values; this check keeps the parser below from reading
  // a different kind of reply.
  if (h.DeviceID != deviceID || h.Command != cmd::VL2_CMD_UDP_GET_CONFIG) return fail(Error("Unexpected packet data"));

  auto configs = ParseIPConfigReply(reply->DummyPayload.Span());
  if (!configs) return fail(configs.error());
  return configs;
}

Status DefaultUDPCmdHandler::SetIPConfig(std::uint32_t deviceID, const std::string& ip, const VL2IPConfig& ipConfig,
                                         const VL2IPConfigExt& ipConfigExt) {
  // Every failure, whether in building, sending or receiving, passes through here, so each is
  // logged once and gets the same prefix.
  auto fail = [&](Error e) {
    e = util::err::Wrap("Cannot set IP config", std::move(e));
    log::WithField("devID", deviceID).Error(e.Text());
    return util::err::Fail(std::move(e));
  };
  auto request = MakeSetIPConfigPacket(deviceID, ipConfig, ipConfigExt);
  if (!request) return fail(request.error());
  auto reply = AskDevice(deviceID, ip, *request);
  if (!reply) return fail(reply.error());
  return util::err::Ok();
}

// Built on the first call, and only once even if several threads arrive together. All callers
// share the one object, its search limits included.
UDPCmdHandler& GetUDPCmdHandler() {
  static DefaultUDPCmdHandler handler(exchange::datagram::GetUDPCmdPacketHandler());
  return handler;
}

}  // namespace relvane::proto::command::connectionless
