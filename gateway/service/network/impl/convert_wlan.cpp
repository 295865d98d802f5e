#include "gateway/service/network/impl/convert_wlan.h"


#include "gateway/service/checked.h"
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

util::err::Result<VL2WLANConfig> convertToVL2WLANConfig(const qnex::network::WLANConfig& c) {
  VL2WLANConfig rec;
  Checked in;
  rec.Enabled = c.enabled() ? 1 : 0;
  in.Set(rec.OperationMode, "opMode", c.opmode());
  in.Set(rec.AuthType, "authType", c.authtype());
  in.Set(rec.EncryptionType, "encType", c.enctype());
  in.SetText(rec.ESSID, "SSID", c.essid());
  in.SetSecret(rec.AuthKey, "Auth key", c.authkey());
  return std::move(in).Finish(rec);
}

util::err::Status validateWLANConfig(const qnex::network::WLANConfig* config) {
  if (!config) return Refuse("WLAN config should not be null");
  // The name and the key are measured in the form their fields hold them
  // (trimmed, by the conversion): "SSID is too long <ssid>: <bytes> > 32",
  // "Auth key is too long: <bytes> > 64".
  if (auto rec = convertToVL2WLANConfig(*config); !rec) return Refuse(rec.error().Text());
  return util::err::Ok();
}

}  // namespace relvane::gateway::service::network::impl
