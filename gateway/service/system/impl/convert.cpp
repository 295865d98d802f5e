/*
 * Translates the system configuration between the client's message and the device's record.
 * Booleans become bytes of 1 or 0 on the way in, where only the camera frequency is range-checked;
 * the way back has no failure path. A field added to one direction needs its counterpart in the
 * other, or a read followed by a write loses it.
 */
#include "gateway/service/system/impl/convert.h"

#include "gateway/service/checked.h"

namespace relvane::gateway::service::system::impl {

namespace data = proto::command::config::data;

namespace {
std::uint8_t Flag(bool v) { return v ? 1 : 0; }
}  // namespace

util::err::Result<data::VL2SystemConfig> convertToVL2SystemConfig(const qnex::system::SystemConfig& c) {
  data::VL2SystemConfig rec;
  Checked in;
  rec.TimeZone = c.timezone();
  rec.SyncTime = Flag(c.synctime());
  rec.DeviceLocked = Flag(c.islocked());
  rec.UseInterphone = Flag(c.useinterphone());
  rec.KeyEncrypted = Flag(c.osdpkeyencrypted());
  rec.UseJobCode = Flag(c.usejobcode());
  rec.UseAlphanumericID = Flag(c.usealphanumericid());
  in.Set(rec.CameraFrequency, "cameraFrequency", c.camerafrequency());
  rec.SecureTamper = Flag(c.usesecuretamper());
  rec.UseCardOperationMask = c.usecardoperationmask();
  // A frequency that did not fit comes out here as the error, in place of the record.
  return std::move(in).Finish(rec);
}

qnex::system::SystemConfig convertToSystemConfig(const data::VL2SystemConfig& rec) {
  qnex::system::SystemConfig c;
  c.set_timezone(rec.TimeZone);
  // A stored byte of 2 reads as false, so setting back what was read writes 0.
  c.set_synctime(rec.SyncTime == 1);
  c.set_islocked(rec.DeviceLocked == 1);
  c.set_useinterphone(rec.UseInterphone == 1);
  c.set_osdpkeyencrypted(rec.KeyEncrypted == 1);
  c.set_usejobcode(rec.UseJobCode == 1);
  c.set_usealphanumericid(rec.UseAlphanumericID == 1);
  c.set_camerafrequency(static_cast<qnex::system::CameraFrequency>(rec.CameraFrequency));
  c.set_usesecuretamper(rec.SecureTamper == 1);
  c.set_usecardoperationmask(rec.UseCardOperationMask);
  return c;
}

}  // namespace relvane::gateway::service::system::impl
