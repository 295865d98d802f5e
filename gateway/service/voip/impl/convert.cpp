#include "gateway/service/voip/impl/convert.h"

#include <algorithm>

#include <fmt/format.h>

#include "gateway/service/field_text.h"
#include "util/log/log.h"
#include "util/record/record.h"

namespace relvane::gateway::service::voip::impl {

namespace {

// The fields both records share, read back.
template <typename Rec>
qnex::voip::VOIPConfig ReadCommon(const Rec& rec) {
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

// The fields both records share.
template <typename Rec>
void FillCommon(Rec& rec, const qnex::voip::VOIPConfig& c) {
  rec.ServerURL.SetText(c.serverurl());
  rec.ServerPort = static_cast<std::uint16_t>(c.serverport());
  rec.UserID.SetText(c.userid());
  rec.UserPW.SetText(c.userpw());
  rec.ExitButton = static_cast<std::uint8_t>(c.exitbutton());
  rec.DTMFMode = static_cast<std::uint8_t>(c.dtmfmode());
  // Validation keeps the count within both records' phone books.
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(c.phones_size()), rec.Phonebook.size());
  rec.NumPhoneBook = static_cast<decltype(rec.NumPhoneBook)>(n);
  for (std::size_t i = 0; i < n; ++i) rec.Phonebook[i] = convertToVL2Phone(c.phones(static_cast<int>(i)));
}

}  // namespace

qnex::voip::UserPhone convertToPhone(const VL2UserPhoneItem& item) {
  qnex::voip::UserPhone p;
  p.set_phonenumber(item.PhoneNumber.Text());
  p.set_description(item.Description.Text());
  return p;
}

VL2UserPhoneItem convertToVL2Phone(const qnex::voip::UserPhone& phone) {
  VL2UserPhoneItem item;
  item.PhoneNumber.SetText(phone.phonenumber());
  item.Description.SetText(phone.description());
  return item;
}

qnex::voip::VOIPConfig convertFromVL2VoipConfig(const VL2VoipConfig& rec) {
  auto c = ReadCommon(rec);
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

VL2VoipConfig convertToVL2VoipConfig(const qnex::voip::VOIPConfig& c) {
  VL2VoipConfig rec;
  FillCommon(rec, c);
  rec.Use = c.enabled() ? 1 : 0;
  return rec;
}

VL2VoipConfigExt convertToVL2VoipConfigExt(const qnex::voip::VOIPConfig& c) {
  VL2VoipConfigExt rec;
  FillCommon(rec, c);
  rec.Enabled = c.enabled() ? 1 : 0;
  rec.ShowExtensionNumber = c.showextensionnumber() ? 1 : 0;
  rec.UseOutboundProxy = c.useoutboundproxy() ? 1 : 0;
  rec.RegistrationDuration = static_cast<std::uint16_t>(c.registrationduration());
  rec.SpeakerVolume = static_cast<std::uint8_t>(c.speakervolume());
  rec.MicVolume = static_cast<std::uint8_t>(c.micvolume());
  rec.AuthorizationCode.SetText(c.authorizationcode());
  rec.OutboundProxy.URL.SetText(c.proxyurl());
  rec.OutboundProxy.Port = static_cast<std::uint16_t>(c.proxyport());
  return rec;
}

util::err::Status validateVoipConfig(const qnex::voip::VOIPConfig* config) {
  util::err::Status st;
  if (!config) {
    st = util::err::Fail("Config should not be null");
  } else if (static_cast<std::size_t>(config->phones_size()) > kMaxPhones) {
    st = util::err::Fail(fmt::format("Too many phones: {} > {}", config->phones_size(), kMaxPhones));
  } else {
    st = CheckAddressFits("Server URL", config->serverurl(), sizeof(VL2VoipConfigExt::ServerURL));
    if (st) st = CheckAddressFits("Proxy URL", config->proxyurl(), sizeof(proto::command::config::data::Proxy::URL));
  }
  if (!st) util::log::Error(st.error().Text());
  return st;
}

}  // namespace relvane::gateway::service::voip::impl
