/*
 * Moves a device's network settings between the API message and the pair of device records that
 * hold them, and checks a message before it is converted. The main record carries the modes,
 * addresses and ports, while the DNS server and the server URL sit in the extension, so both
 * records are needed in each direction. The conversion to records returns no error, so whatever is
 * to be refused must be caught by ValidateIPConfig first.
 */
#include "gateway/service/network/impl/ip_config.h"

#include <arpa/inet.h>

#include <array>

#include <fmt/format.h>

#include "gateway/service/field_text.h"
#include "util/conv/text.h"
#include "util/log/log.h"

namespace relvane::gateway::service::network::impl {

namespace {

using util::err::Status;

Status Refuse(std::string text) {
  // Logged before the text is moved into the failure, since its content cannot be relied on
  // afterwards.
  util::log::Error(text);
  return util::err::Fail(std::move(text));
}

// Non-empty after trimming and not an address.
bool BadOptionalAddress(std::string_view trimmed) {
  // Empty passes because gateway and mask may be left out. The view is copied into a string
  // because inet_pton needs a terminated one.
  return !trimmed.empty() && !IsIPAddress(std::string(trimmed));
}

}  // namespace

bool IsIPAddress(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;  // inet_pton would stop there
  // Sixteen bytes hold an IPv6 address, the larger of the two results; the parsed bytes are not
  // used.
  std::array<unsigned char, 16> buf{};
  // inet_pton takes only the four-field dotted-decimal IPv4 form (no leading
  // zeros) and the RFC 4291 IPv6 forms; zones, prefixes and ports fail.
  return inet_pton(AF_INET, text.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, text.c_str(), buf.data()) == 1;
}

qnex::network::IPConfig ConvertToIPConfig(const VL2IPConfig& ip, const VL2IPConfigExt& ext) {
  qnex::network::IPConfig c;
  // Only a stored 1 reads as true, here and for UseDNS; any other value gives false.
  c.set_usedhcp(ip.UseDHCP == 1);
  c.set_ipaddr(ip.IPAddr.Text());
  c.set_gateway(ip.Gateway.Text());
  c.set_subnetmask(ip.SubnetMask.Text());
  c.set_port(ip.Port);
  c.set_connectionmode(static_cast<qnex::connect::ConnectionMode>(ip.ConnectionMode));
  c.set_serveraddr(ip.ServerAddr.Text());
  c.set_serverport(ip.ServerPort);
  c.set_sslserverport(ip.SSLServerPort);
  c.set_usedns(ip.UseDNS == 1);
  c.set_dnsserver(ext.DNSAddr.Text());
  c.set_serverurl(ext.ServerURL.Text());
  c.set_mtusize(ip.MTUSize);
  c.set_baseband(static_cast<qnex::network::EthernetBaseband>(ip.Baseband));
  return c;
}

VL2IPConfigs ConvertToVL2IPConfig(const qnex::network::IPConfig& c) {
  VL2IPConfigs out;
  auto& ip = out.IP;
  ip.ConnectionMode = static_cast<std::uint8_t>(c.connectionmode());
  ip.UseDHCP = c.usedhcp() ? 1 : 0;
  ip.UseDNS = c.usedns() ? 1 : 0;
  ip.IPAddr.SetText(c.ipaddr());
  ip.Gateway.SetText(c.gateway());
  ip.SubnetMask.SetText(c.subnetmask());
  ip.ServerAddr.SetText(c.serveraddr());
  ip.Port = static_cast<std::uint16_t>(c.port());
  ip.ServerPort = static_cast<std::uint16_t>(c.serverport());
  ip.SSLServerPort = static_cast<std::uint16_t>(c.sslserverport());
  ip.MTUSize = static_cast<std::uint16_t>(c.mtusize());
  ip.Baseband = static_cast<std::uint8_t>(c.baseband());
  out.Ext.DNSAddr.SetText(c.dnsserver());
  out.Ext.ServerURL.SetText(c.serverurl());
  return out;
}

Status ValidateIPConfig(const qnex::network::IPConfig* config) {
  if (!config) return Refuse("IP config should not be null");
  const auto& c = *config;
  if (!c.usedhcp()) {
    if (!IsIPAddress(c.ipaddr())) return Refuse(fmt::format("Invalid IP address: {}", c.ipaddr()));
    const auto gateway = util::conv::TrimUnicodeSpace(c.gateway());
    if (BadOptionalAddress(gateway)) return Refuse(fmt::format("Invalid gateway address: {}", gateway));
    const auto mask = util::conv::TrimUnicodeSpace(c.subnetmask());
    if (BadOptionalAddress(mask)) return Refuse(fmt::format("Invalid subnet mask: {}", mask));
  }
  if (c.connectionmode() == qnex::connect::DEVICE_TO_SERVER) {
    // Without DNS the server must be given as a literal address; with DNS its URL is used and only
    // has to be non-empty.
    if (!c.usedns()) {
      if (!IsIPAddress(c.serveraddr())) return Refuse(fmt::format("Invalid server address: {}", c.serveraddr()));
    } else if (c.serverurl().empty()) {
      return Refuse("Empty server URL");
    }
  }
  // The device knows only these two directions; any other number would be
  // cut to a byte and could turn into one of them.
  if (c.connectionmode() != qnex::connect::SERVER_TO_DEVICE && c.connectionmode() != qnex::connect::DEVICE_TO_SERVER)
    return Refuse(fmt::format("Invalid connection mode: {}", static_cast<int>(c.connectionmode())));
  // Every address is written whatever the mode, so none may be cut.
  for (auto [what, text, width] : {std::tuple{"IP address", &c.ipaddr(), sizeof(VL2IPConfig::IPAddr)},
                                   std::tuple{"Gateway address", &c.gateway(), sizeof(VL2IPConfig::Gateway)},
                                   std::tuple{"Subnet mask", &c.subnetmask(), sizeof(VL2IPConfig::SubnetMask)},
                                   std::tuple{"Server address", &c.serveraddr(), sizeof(VL2IPConfig::ServerAddr)},
                                   std::tuple{"DNS server address", &c.dnsserver(), sizeof(VL2IPConfigExt::DNSAddr)},
                                   std::tuple{"Server URL", &c.serverurl(), sizeof(VL2IPConfigExt::ServerURL)}}) {
    // The width comes from sizeof on the record's own field, so the limit follows the record
    // layout.
    if (auto st = CheckAddressFits(what, *text, width); !st) return Refuse(st.error().Text());
  }
  return util::err::Ok();
}

}  // namespace relvane::gateway::service::network::impl
