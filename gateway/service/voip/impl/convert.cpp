/*
 * Converts VoIP settings between the API message and the two device record forms. ReadCommon and
 * FillCommon handle what both records share, so each converter adds just the fields of its own
 * form. Writing runs through one Checked per record, which is passed down to the fill helpers and
 * ends in a single Finish that yields the record or the failure. validateVoipConfig takes a
 * pointer so that a request without a configuration can be refused before any conversion.
 */
#include "gateway/service/voip/impl/convert.h"

#include <algorithm>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "util/log/log.h"
#include "util/record/record.h"

namespace relvane::gateway::service::voip::impl {

namespace {

// The fields both records share, read back.
template <typename Rec>
qnex::voip::VOIPConfig ReadCommon(const Rec& rec) {
  // The on/off switch is left to the callers because the records name it differently: Use in the
  // legacy one, Enabled in the extended one.
  qnex::voip::VOIPConfig c;
  c.set_serverurl(rec.ServerURL.Text());
  c.set_serverport(rec.ServerPort);
  c.set_userid(rec.UserID.Text());
  c.set_userpw(rec.UserPW.Text());
  c.set_exitbutton(rec.ExitButton);
  c.set_dtmfmode(rec.DTMFMode);
  for (const auto& item : util::record::Used(rec.Phonebook, rec.NumPhoneBook)) *c.add_phones() = convertToPhone(item);
  return c;
}

void FillPhone(Checked& in, VL2UserPhoneItem& item, const qnex::voip::UserPhone& phone) {
  // The number and the description take different setters: a shortened number would be another
  // number, while a shortened description can still be read.
  in.SetText(item.PhoneNumber, "phoneNumber", phone.phonenumber());
  in.SetLabel(item.Description, phone.description());
}

// The fields both records share.
template <typename Rec>
void FillCommon(Checked& in, Rec& rec, const qnex::voip::VOIPConfig& c) {
  in.SetText(rec.ServerURL, "Server URL", c.serverurl());
  in.Set(rec.ServerPort, "serverPort", c.serverport());
  in.SetText(rec.UserID, "userID", c.userid());
  in.SetSecret(rec.UserPW, "userPW", c.userpw());
  in.Set(rec.ExitButton, "exitButton", c.exitbutton());
  in.Set(rec.DTMFMode, "DTMFMode", c.dtmfmode());
  const auto n = in.Count("phones", c.phones(), rec.Phonebook.size());
  // The same n is stored as the phone count and bounds the loop below, so the count matches the
  // slots filled.
  in.Set(rec.NumPhoneBook, "phones", n);
  for (std::size_t i = 0; i < n; ++i) FillPhone(in, rec.Phonebook[i], At(c.phones(), i));
}

}  // namespace

qnex::voip::UserPhone convertToPhone(const VL2UserPhoneItem& item) {
  qnex::voip::UserPhone p;
  p.set_phonenumber(item.PhoneNumber.Text());
  p.set_description(item.Description.Text());
  return p;
}

util::err::Result<VL2UserPhoneItem> convertToVL2Phone(const qnex::voip::UserPhone& phone) {
  VL2UserPhoneItem item;
  Checked in;
  // Shares FillPhone with the phone book, so a single phone is held to the same limits as one
  // inside a configuration.
  FillPhone(in, item, phone);
  return std::move(in).Finish(item);
}

qnex::voip::VOIPConfig convertFromVL2VoipConfig(const VL2VoipConfig& rec) {
  auto c = ReadCommon(rec);
  // Exactly 1 counts as on; a device value of 2 would read as off.
  c.set_enabled(rec.Use == 1);
  return c;
}

qnex::voip::VOIPConfig convertFromVL2VoipConfigExt(const VL2VoipConfigExt& rec) {
  auto c = ReadCommon(rec);
  c.set_authorizationcode(rec.AuthorizationCode.Text());
  c.set_enabled(rec.Enabled == 1);
  c.set_showextensionnumber(rec.ShowExtensionNumber == 1);
  c.set_useoutboundproxy(rec.UseOutboundProxy == 1);
  c.set_registrationduration(rec.RegistrationDuration);
  c.set_speakervolume(rec.SpeakerVolume);
  c.set_micvolume(rec.MicVolume);
  c.set_proxyurl(rec.OutboundProxy.URL.Text());
  c.set_proxyport(rec.OutboundProxy.Port);
  return c;
}

util::err::Result<VL2VoipConfig> convertToVL2VoipConfig(const qnex::voip::VOIPConfig& c) {
  VL2VoipConfig rec;
  Checked in;
  FillCommon(in, rec, c);
  rec.Use = c.enabled() ? 1 : 0;
  return std::move(in).Finish(std::move(rec));
}

util::err::Result<VL2VoipConfigExt> convertToVL2VoipConfigExt(const qnex::voip::VOIPConfig& c) {
  VL2VoipConfigExt rec;
  Checked in;
  FillCommon(in, rec, c);
  rec.Enabled = c.enabled() ? 1 : 0;
  rec.ShowExtensionNumber = c.showextensionnumber() ? 1 : 0;
  rec.UseOutboundProxy = c.useoutboundproxy() ? 1 : 0;
  in.Set(rec.RegistrationDuration, "registrationDuration", c.registrationduration());
  in.Set(rec.SpeakerVolume, "speakerVolume", c.speakervolume());
  in.Set(rec.MicVolume, "micVolume", c.micvolume());
  in.SetSecret(rec.AuthorizationCode, "authorizationCode", c.authorizationcode());
  in.SetText(rec.OutboundProxy.URL, "Proxy URL", c.proxyurl());
  in.Set(rec.OutboundProxy.Port, "proxyPort", c.proxyport());
  return std::move(in).Finish(std::move(rec));
}

util::err::Result<VoipRecords> convertToVL2VoipRecords(const qnex::voip::VOIPConfig& c) {
  // The extended form goes first and its failure ends the call, so a volume that does not fit it
  // refuses the request even for a device that would take the legacy record, whose conversion does
  // not read the volumes.
  auto ext = convertToVL2VoipConfigExt(c);
  if (!ext) return util::err::Fail(ext.error());
  auto legacy = convertToVL2VoipConfig(c);
  if (!legacy) return util::err::Fail(legacy.error());
  return VoipRecords{.Legacy = std::move(*legacy), .Ext = std::move(*ext)};
}

util::err::Status validateVoipConfig(const qnex::voip::VOIPConfig* config) {
  util::err::Status st;
  if (!config) {
    st = util::err::Fail("Config should not be null");
  } else {
    st = CountFits("phones", static_cast<std::size_t>(config->phones_size()), kMaxPhones);
  }
  // Both failures leave through this one place, so each is logged once before it is returned.
  if (!st) util::log::Error(st.error().Text());
  return st;
}

}  // namespace relvane::gateway::service::voip::impl
