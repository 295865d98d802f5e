#include "gateway/service/network/impl/convert_wlan.h"

#include <fmt/format.h>

#include "util/log/log.h"

namespace relvane::gateway::service::network::impl {

namespace {

util::err::Status Refuse(std::string text) {
  util::log::Error(text);
  return util::err::Fail(std::move(text));
}

}  // namespace

qnex::network::WLANConfig convertToWLANConfig(const VL2WLANConfig& rec) {
  qnex::network::WLANConfig c;
  c.set_enabled(rec.Enabled == 1);
  c.set_opmode(static_cast<qnex::network::WLANOperationMode>(rec.OperationMode));
  c.set_authtype(static_cast<qnex::network::WLANAuthType>(rec.AuthType));
  c.set_enctype(static_cast<qnex::network::WLANEncryptionType>(rec.EncryptionType));
  c.set_essid(rec.ESSID.Text());
  c.set_authkey(rec.AuthKey.Text());
  return c;
}

VL2WLANConfig convertToVL2WLANConfig(const qnex::network::WLANConfig& c) {
  VL2WLANConfig rec;
  rec.Enabled = c.enabled() ? 1 : 0;
  rec.OperationMode = static_cast<std::uint8_t>(c.opmode());
  rec.AuthType = static_cast<std::uint8_t>(c.authtype());
  rec.EncryptionType = static_cast<std::uint8_t>(c.enctype());
  rec.ESSID.SetText(c.essid());
  rec.AuthKey.SetText(c.authkey());
  return rec;
}

util::err::Status validateWLANConfig(const qnex::network::WLANConfig* config) {
  if (!config) return Refuse("WLAN config should not be null");
  constexpr std::size_t kESSID = sizeof(VL2WLANConfig::ESSID);
  constexpr std::size_t kAuthKey = sizeof(VL2WLANConfig::AuthKey);
  if (config->essid().size() > kESSID)
    return Refuse(fmt::format("SSID is too long {}: {} > {}", config->essid(), config->essid().size(), kESSID));
  if (config->authkey().size() > kAuthKey)
    return Refuse(fmt::format("Auth key is too long: {} > {}", config->authkey().size(), kAuthKey));
  return util::err::Ok();
}

}  // namespace relvane::gateway::service::network::impl
