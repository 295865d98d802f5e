#include "gateway/service/convert/ip_config.h"

#include <arpa/inet.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "util/conv/quote.h"
#include "util/conv/text.h"
#include "util/log/log.h"

namespace relvane::gateway::service::convert {

namespace {

using util::err::Status;

Status Refuse(std::string text) {
  util::log::Error(text);
  return util::err::Fail(std::move(text));
}

// Non-empty after trimming and not an address.
bool BadOptionalAddress(std::string_view trimmed) {
  return !trimmed.empty() && !IsIPAddress(std::string(trimmed));
}

}  // namespace

bool IsIPAddress(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;  // inet_pton would stop there
  std::array<unsigned char, 16> buf{};
  // inet_pton takes only the four-field dotted-decimal IPv4 form (no leading
  // zeros) and the RFC 4291 IPv6 forms; zones, prefixes and ports fail.
  return inet_pton(AF_INET, text.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, text.c_str(), buf.data()) == 1;
}

qnex::network::IPConfig ConvertToIPConfig(const VL2IPConfig& ip, const VL2IPConfigExt& ext) {
  qnex::network::IPConfig c;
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

util::err::Result<VL2IPConfigs> ConvertToVL2IPConfig(const qnex::network::IPConfig& c) {
  VL2IPConfigs out;
  auto& ip = out.IP;
  Checked in;
  in.Set(ip.ConnectionMode, "connectionMode", c.connectionmode());
  ip.UseDHCP = c.usedhcp() ? 1 : 0;
  ip.UseDNS = c.usedns() ? 1 : 0;
  // Every address is written whatever the mode, so none may be cut.
  in.SetText(ip.IPAddr, "IP address", c.ipaddr());
  in.SetText(ip.Gateway, "Gateway address", c.gateway());
  in.SetText(ip.SubnetMask, "Subnet mask", c.subnetmask());
  in.SetText(ip.ServerAddr, "Server address", c.serveraddr());
  in.SetText(out.Ext.DNSAddr, "DNS server address", c.dnsserver());
  in.SetText(out.Ext.ServerURL, "Server URL", c.serverurl());
  in.Set(ip.Port, "port", c.port());
  in.Set(ip.ServerPort, "serverPort", c.serverport());
  in.Set(ip.SSLServerPort, "SSLServerPort", c.sslserverport());
  in.Set(ip.MTUSize, "MTUSize", c.mtusize());
  in.Set(ip.Baseband, "baseband", c.baseband());
  return std::move(in).Finish(std::move(out));
}

Status ValidateIPConfig(const qnex::network::IPConfig* config) {
  if (!config) return Refuse("IP config should not be null");
  const auto& c = *config;
  if (!c.usedhcp()) {
    if (!IsIPAddress(c.ipaddr())) return Refuse(fmt::format("Invalid IP address: {}", util::conv::Quote(c.ipaddr())));
    const auto gateway = util::conv::TrimUnicodeSpace(c.gateway());
    if (BadOptionalAddress(gateway))
      return Refuse(fmt::format("Invalid gateway address: {}", util::conv::Quote(gateway)));
    const auto mask = util::conv::TrimUnicodeSpace(c.subnetmask());
    if (BadOptionalAddress(mask)) return Refuse(fmt::format("Invalid subnet mask: {}", util::conv::Quote(mask)));
  }
  if (c.connectionmode() == qnex::connect::DEVICE_TO_SERVER) {
    if (!c.usedns()) {
      if (!IsIPAddress(c.serveraddr()))
        return Refuse(fmt::format("Invalid server address: {}", util::conv::Quote(c.serveraddr())));
    } else if (util::conv::TrimUnicodeSpace(c.serverurl()).empty()) {
      // The URL field holds the text without its surrounding white space: a
      // URL of white space alone would reach the device empty.
      return Refuse("Empty server URL");
    }
  }
  // The device knows only these two directions; any other number would be
  // cut to a byte and could turn into one of them.
  if (c.connectionmode() != qnex::connect::SERVER_TO_DEVICE && c.connectionmode() != qnex::connect::DEVICE_TO_SERVER)
    return Refuse(fmt::format("Invalid connection mode: {}", std::to_underlying(c.connectionmode())));
  if (auto rec = ConvertToVL2IPConfig(c); !rec) return Refuse(rec.error().Text());
  return util::err::Ok();
}

}  // namespace relvane::gateway::service::convert
