/*
 * Translates display settings between the API message and the device record, and checks the
 * message's ranges. A new setting passes through validateDisplayConfig and then
 * convertToVL2DisplayConfig; a record read from the device comes back through
 * convertToDisplayConfig, which reports no errors. The order matters towards the device: the range
 * limits live in Check, while the conversion tests just whether a value fits its field.
 */
#include "gateway/service/display/impl/convert.h"

#include "util/log/log.h"

#include "gateway/service/checked.h"

namespace relvane::gateway::service::display::impl {

namespace data = proto::command::config::data;

namespace {

std::uint8_t Flag(bool v) { return v ? 1 : 0; }

// The tests run in order and the first failure is returned, so the null test must stay ahead of
// the reads of c.
util::err::Status Check(const qnex::display::DisplayConfig* c) {
  using util::err::Errorf;
  using util::err::Fail;
  if (c == nullptr) return Fail("Display config should not be null");
  if (c->volume() > 100) return Fail(Errorf("Max volume is 100: {}", c->volume()));
  if (c->menutimeout() > 255) return Fail(Errorf("Max menu time is 255 sec: {}", c->menutimeout()));
  // Both ends are allowed: 500 and 5000 pass, 499 and 5001 fail.
  if (c->msgtimeout() < 500 || c->msgtimeout() > 5000)
    return Fail(Errorf("Message timeout should be between 500 ms and 5000ms: {}", c->msgtimeout()));
  return util::err::Ok();
}

}  // namespace

util::err::Status validateDisplayConfig(const qnex::display::DisplayConfig* config) {
  auto st = Check(config);
  if (!st) util::log::Error(st.error().Text());
  return st;
}

util::err::Result<data::VL2DisplayConfig> convertToVL2DisplayConfig(const qnex::display::DisplayConfig& c) {
  data::VL2DisplayConfig rec;
  Checked in;
  in.Set(rec.Language, "language", c.language());
  in.Set(rec.Background, "background", c.background());
  in.Set(rec.Volume, "volume", c.volume());
  in.Set(rec.Theme, "theme", c.theme());
  in.Set(rec.DateFormat, "dateFormat", c.dateformat());
  in.Set(rec.MenuTimeout, "menuTimeout", c.menutimeout());
  in.Set(rec.MsgTimeout, "msgTimeout", c.msgtimeout());
  in.Set(rec.BacklightTimeout, "backlightTimeout", c.backlighttimeout());
  rec.DisplayDateTime = Flag(c.showdatetime());
  rec.UseVoice = Flag(c.usevoice());
  in.Set(rec.TimeFormat, "timeFormat", c.timeformat());
  rec.UseUserPhrase = Flag(c.useuserphrase());
  rec.QueryUserPhrase = Flag(c.queryuserphrase());
  rec.UseScreenSaver = Flag(c.usescreensaver());
  // The Set calls above are not tested one by one; in gathers their outcome, and Finish yields
  // either the record or the failure.
  return std::move(in).Finish(rec);
}

qnex::display::DisplayConfig convertToDisplayConfig(const data::VL2DisplayConfig& rec) {
  qnex::display::DisplayConfig c;
  c.set_language(static_cast<qnex::display::LanguageType>(rec.Language));
  c.set_background(static_cast<qnex::display::BackgroundType>(rec.Background));
  c.set_theme(static_cast<qnex::display::BackgroundTheme>(rec.Theme));
  c.set_volume(rec.Volume);
  // Just 1 counts as true, here and for the other flags: a byte of 2 reads back as false.
  c.set_usevoice(rec.UseVoice == 1);
  c.set_dateformat(static_cast<qnex::display::DateFormat>(rec.DateFormat));
  c.set_timeformat(static_cast<qnex::display::TimeFormat>(rec.TimeFormat));
  c.set_showdatetime(rec.DisplayDateTime == 1);
  c.set_menutimeout(rec.MenuTimeout);
  c.set_msgtimeout(rec.MsgTimeout);
  c.set_backlighttimeout(rec.BacklightTimeout);
  c.set_useuserphrase(rec.UseUserPhrase == 1);
  c.set_queryuserphrase(rec.QueryUserPhrase == 1);
  c.set_usescreensaver(rec.UseScreenSaver == 1);
  return c;
}

}  // namespace relvane::gateway::service::display::impl
