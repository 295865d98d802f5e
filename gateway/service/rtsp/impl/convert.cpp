#include "gateway/service/rtsp/impl/convert.h"

#include "gateway/service/field_text.h"
#include "util/log/log.h"

namespace relvane::gateway::service::rtsp::impl {

qnex::rtsp::RTSPConfig convertToRtspConfig(const VL2RtspConfig& rec) {
  qnex::rtsp::RTSPConfig c;
  c.set_serverurl(rec.Address.Text());
  c.set_serverport(rec.Port);
  c.set_userid(rec.ID.Text());
  c.set_userpw(rec.Password.Text());
  c.set_enabled(rec.Enabled == 1);
  return c;
}

VL2RtspConfig convertToVL2RtspConfig(const qnex::rtsp::RTSPConfig& c) {
  VL2RtspConfig rec;
  rec.Port = static_cast<std::uint16_t>(c.serverport());
  rec.Address.SetText(c.serverurl());
  rec.ID.SetText(c.userid());
  rec.Password.SetText(c.userpw());
  rec.Enabled = c.enabled() ? 1 : 0;
  return rec;
}

util::err::Status validateRtspConfig(const qnex::rtsp::RTSPConfig* config) {
  util::err::Status st;
  if (!config) {
    st = util::err::Fail("Config should not be null");
  } else {
    st = CheckAddressFits("Server URL", config->serverurl(), sizeof(VL2RtspConfig::Address));
  }
  if (!st) util::log::Error(st.error().Text());
  return st;
}

}  // namespace relvane::gateway::service::rtsp::impl
