/*
 * Maps RTSP settings between the API message and the device record, and refuses a call that brings
 * none. Values bound for the device share one Checked, so a single misfit yields a failure instead
 * of a record.
 */
#include "gateway/service/rtsp/impl/convert.h"

#include "gateway/service/checked.h"
#include "util/log/log.h"

namespace relvane::gateway::service::rtsp::impl {

qnex::rtsp::RTSPConfig convertToRtspConfig(const VL2RtspConfig& rec) {
  qnex::rtsp::RTSPConfig c;
  c.set_serverurl(rec.Address.Text());
  c.set_serverport(rec.Port);
  c.set_userid(rec.ID.Text());
  c.set_userpw(rec.Password.Text());
  // Only 1 reads as enabled; the opposite conversion writes just 0 or 1.
  c.set_enabled(rec.Enabled == 1);
  return c;
}

util::err::Result<VL2RtspConfig> convertToVL2RtspConfig(const qnex::rtsp::RTSPConfig& c) {
  VL2RtspConfig rec;
  Checked in;
  in.Set(rec.Port, "serverPort", c.serverport());
  in.SetText(rec.Address, "Server URL", c.serverurl());
  in.SetText(rec.ID, "userID", c.userid());
  in.SetSecret(rec.Password, "userPW", c.userpw());
  rec.Enabled = c.enabled() ? 1 : 0;
  return std::move(in).Finish(rec);
}

// Tests presence alone; field limits are left to convertToVL2RtspConfig.
util::err::Status validateRtspConfig(const qnex::rtsp::RTSPConfig* config) {
  util::err::Status st;
  if (!config) {
    st = util::err::Fail("Config should not be null");
  }
  if (!st) util::log::Error(st.error().Text());
  return st;
}

}  // namespace relvane::gateway::service::rtsp::impl
