#include "gateway/service/user/impl/convert.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "gateway/service/card/impl/convert_csn.h"
#include "gateway/service/checked.h"
#include "gateway/service/face/impl/convert_face.h"
#include "gateway/service/finger/impl/convert.h"
#include "gateway/service/tna/impl/job_code.h"
#include "util/log/log.h"

namespace relvane::gateway::service::user::impl {

namespace {

namespace card = gateway::service::card::impl;
namespace face = gateway::service::face::impl;
namespace finger = gateway::service::finger::impl;
namespace tna = gateway::service::tna::impl;
using util::err::Status;

constexpr std::uint8_t kModeNotSet = 255;
constexpr std::uint32_t kKeepCard = qnex::user::KEEP_USER_CARD;
constexpr std::uint32_t kKeepFinger = qnex::user::KEEP_USER_FINGER;
constexpr std::uint32_t kKeepFace = qnex::user::KEEP_USER_FACE;

Status Reject(std::string message) {
  util::log::Error(message);
  return util::err::Fail(std::move(message));
}

std::string StringOf(const util::conv::Bytes& b) { return std::string(b.begin(), b.end()); }

// An extended mode of 0 goes out as "not set"; any other must fit its byte.
void SetExtMode(Checked& in, std::uint8_t& field, std::string_view what, std::uint32_t mode) {
  if (mode == 0)
    field = kModeNotSet;
  else
    in.Set(field, what, mode);
}

// A count the client gives against the list it gives. The device's sections
// are sized by the lists, so a negative count or a list over the limit is
// refused whatever the keep flag says; the count must match its list only
// when it is positive and the flag is clear.
template <typename Mismatch>
Status CheckCount(const std::string& id, int count, int listSize, bool keep, int limit, const char* what,
                  Mismatch mismatch) {
  if (count < 0 || (count > 0 && !keep && listSize != count)) return Reject(mismatch());
  if (count > 0 && !keep && count > limit) return Reject(fmt::format("Too many {} {}: {} > {}", what, id, count, limit));
  if (listSize > limit) return Reject(fmt::format("Too many {} {}: {} > {}", what, id, listSize, limit));
  return {};
}

// A finger reaches the device with both its templates whole, or is refused.
Status CheckFingerTemplates(const qnex::finger::FingerData& f) { return finger::checkFingerprint(&f); }

// A user id names one user: cut to its field it would name another.
Status CheckUserID(const std::string& id) { return TextFits("User ID", id, data::kUserIDSize); }

// The list validators' shared form: none is refused, and so is the first
// entry whose list is over the limit.
template <typename Entry, typename Size>
Status CheckEntries(const Repeated<Entry>& entries, const char* empty, const char* what, int limit, Size size) {
  if (entries.empty()) return Reject(empty);
  for (const auto& e : entries) {
    if (size(e) > limit) return Reject(fmt::format("Too many {} for {}: {} > {}", what, e.userid(), size(e), limit));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- from the device

qnex::user::UserHdr convertFromVL2Hdr(const data::VL2UserHdr& h) {
  qnex::user::UserHdr out;
  out.set_id(h.UserID.Text());
  out.set_numofcard(h.NumOfCard);
  out.set_numoffinger(h.NumOfFinger);
  out.set_numofface(h.NumOfFace);
  out.set_authgroupid(h.AuthGroupID);
  out.set_updatemask(h.InfoMask);
  return out;
}

qnex::user::UserInfo convertFromVL2Info(const data::VL2UserInfo& u) {
  qnex::user::UserInfo out;
  *out.mutable_hdr() = convertFromVL2Hdr(u.Hdr);
  auto* s = out.mutable_setting();
  s->set_starttime(u.Setting.StartTime);
  s->set_endtime(u.Setting.EndTime);
  s->set_biometricauthmode(u.Setting.BiometricAuthMode);
  s->set_cardauthmode(u.Setting.CardAuthMode);
  s->set_idauthmode(u.Setting.IDAuthMode);
  s->set_securitylevel(static_cast<qnex::user::SecurityLevel>(u.Setting.SecurityLevel));
  const data::VL2UserSettingEx ex =
      u.SettingEx.value_or(data::VL2UserSettingEx{kModeNotSet, kModeNotSet, kModeNotSet, kModeNotSet, {}});
  s->set_faceauthextmode(ex.FaceAuthMode);
  s->set_fingerauthextmode(ex.FingerAuthMode);
  s->set_cardauthextmode(ex.CardAuthMode);
  s->set_idauthextmode(ex.IDAuthMode);
  out.set_name(u.Name);
  for (auto& c : card::ConvertToCardData(u.CardData)) *out.add_cards() = std::move(c);
  for (const auto& f : u.FingerData) *out.add_fingers() = finger::convertToFingerData(f);
  for (auto& f : face::convertToFaceData(u.FaceData, u.FaceExData)) *out.add_faces() = std::move(f);
  out.mutable_accessgroupids()->Add(u.AccessGroupID.begin(), u.AccessGroupID.end());
  tna::convertToJobCodes(u.JobData ? &*u.JobData : nullptr, out.mutable_jobcodes());
  out.set_pin(StringOf(u.PIN));
  if (u.Photo) {
    const auto n = std::min<std::size_t>(u.Photo->Size, data::VL2UserPhoto::kMaxData);
    out.set_photo(std::string(u.Photo->Data.begin(), u.Photo->Data.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  return out;
}

// ---------------------------------------------------------------- to the device

util::err::Result<std::pair<data::VL2UserSetting, data::VL2UserSettingEx>> convertToVL2UserSetting(
    const qnex::user::UserSetting* setting) {
  data::VL2UserSetting s{0, 0, kModeNotSet, kModeNotSet, kModeNotSet, 0};
  data::VL2UserSettingEx ex{kModeNotSet, kModeNotSet, kModeNotSet, kModeNotSet, {}};
  Checked in;
  if (setting) {
    s.StartTime = setting->starttime();
    s.EndTime = setting->endtime();
    in.Set(s.BiometricAuthMode, "biometricAuthMode", setting->biometricauthmode());
    in.Set(s.CardAuthMode, "cardAuthMode", setting->cardauthmode());
    in.Set(s.IDAuthMode, "IDAuthMode", setting->idauthmode());
    in.Set(s.SecurityLevel, "securityLevel", setting->securitylevel());
    SetExtMode(in, ex.FaceAuthMode, "faceAuthExtMode", setting->faceauthextmode());
    SetExtMode(in, ex.FingerAuthMode, "fingerAuthExtMode", setting->fingerauthextmode());
    SetExtMode(in, ex.CardAuthMode, "cardAuthExtMode", setting->cardauthextmode());
    SetExtMode(in, ex.IDAuthMode, "IDAuthExtMode", setting->idauthextmode());
  }
  return std::move(in).Finish(std::pair{s, ex});
}

util::err::Result<data::VL2UserInfo> convertToVL2Info(const qnex::user::UserInfo& user, Sections sections) {
  data::VL2UserInfo u;
  Checked in;
  const auto& h = user.hdr();
  in.SetText(u.Hdr.UserID, "User ID", h.id());
  in.Set(u.Hdr.NumOfCard, "cards", user.cards_size());
  in.Set(u.Hdr.NumOfFinger, "fingers", user.fingers_size());
  // The face count follows the faces of the kind the device takes (set by
  // the service); until then that of the list.
  in.Set(u.Hdr.NumOfFace, "faces", user.faces_size());
  u.Hdr.AuthGroupID = h.authgroupid();
  in.Set(u.Hdr.InfoMask, "updateMask", h.updatemask());
  u.Name = user.name();  // a label: cut at a character boundary where it is written
  auto setting = convertToVL2UserSetting(user.has_setting() ? &user.setting() : nullptr);
  if (setting) {
    u.Setting = setting->first;
    u.SettingEx = setting->second;
  } else {
    in.Check(util::err::Fail(setting.error()));
  }
  if (!user.pin().empty()) {
    in.Check(SecretFits("PIN", user.pin(), data::kPINSize));
    u.PIN.assign(data::kPINSize, 0);
    std::copy_n(user.pin().begin(), std::min(user.pin().size(), data::kPINSize), u.PIN.begin());
  }
  in.Check(BytesFit("Photo", user.photo().size(), data::VL2UserPhoto::kMaxData));
  if (!user.photo().empty() && sections == Sections::kAll && in.ok()) {
    u.Photo = std::make_unique<data::VL2UserPhoto>();
    in.Set(u.Photo->Size, "photo", user.photo().size());
    std::copy(user.photo().begin(), user.photo().end(), u.Photo->Data.begin());
  }
  if (auto cards = card::ConvertToVL2CardData(user.cards()))
    u.CardData = std::move(*cards);
  else
    in.Check(util::err::Fail(cards.error()));
  for (const auto& f : user.fingers()) {
    if (auto finger = finger::convertToVL2Fingerprint(f))
      u.FingerData.push_back(*finger);
    else
      in.Check(util::err::Fail(finger.error()));
  }
  if (sections == Sections::kAll) {
    if (!user.faces().empty() && in.ok()) {
      if (auto faces = face::convertToVL2FaceData(user.faces())) {
        u.FaceData = std::move(faces->Classic);
        u.FaceExData = std::move(faces->Extended);
      } else {
        in.Check(util::err::Fail(faces.error()));
      }
    }
  } else {
    for (const auto& f : user.faces()) in.Check(face::checkFaceData(f));
  }
  in.Check(CountFits("access groups", static_cast<std::size_t>(user.accessgroupids_size()),
                     static_cast<std::size_t>(kMaxAccessGroups)));
  u.AccessGroupID.assign(user.accessgroupids().begin(), user.accessgroupids().end());
  if (!user.jobcodes().empty()) {
    if (auto job = tna::convertToVL2JobData(user.jobcodes()))
      u.JobData = *job;
    else
      in.Check(util::err::Fail(job.error()));
  }
  return std::move(in).Finish(std::move(u));
}

// ---------------------------------------------------------------- one part of users

void convertToUserCards(const ext::Records<ext::VL2UserCard>& records, Repeated<qnex::user::UserCard>* out) {
  for (const auto& r : records) {
    auto* c = out->Add();
    c->set_userid(r.UserID);
    for (auto& card : card::ConvertToCardData(r.CardData)) *c->add_cards() = std::move(card);
  }
}

util::err::Result<ext::Records<ext::VL2UserCard>> convertToVL2UserCards(const Repeated<qnex::user::UserCard>& cards) {
  ext::Records<ext::VL2UserCard> out;
  for (const auto& c : cards) {
    if (auto st = CheckUserID(c.userid()); !st) return util::err::Fail(st.error());
    auto records = card::ConvertToVL2CardData(c.cards());
    if (!records) return util::err::Fail(records.error());
    out.push_back({c.userid(), std::move(*records)});
  }
  return out;
}

void convertToUserFingers(const ext::Records<ext::VL2UserFinger>& records, Repeated<qnex::user::UserFinger>* out) {
  for (const auto& r : records) {
    auto* f = out->Add();
    f->set_userid(r.UserID);
    for (const auto& finger : r.FingerData) *f->add_fingers() = finger::convertToFingerData(finger);
  }
}

util::err::Result<ext::Records<ext::VL2UserFinger>> convertToVL2UserFingers(
    const Repeated<qnex::user::UserFinger>& fingers) {
  ext::Records<ext::VL2UserFinger> out;
  for (const auto& f : fingers) {
    if (auto st = CheckUserID(f.userid()); !st) return util::err::Fail(st.error());
    auto& r = out.emplace_back();
    r.UserID = f.userid();
    for (const auto& finger : f.fingers()) {
      auto record = finger::convertToVL2Fingerprint(finger);
      if (!record) return util::err::Fail(record.error());
      r.FingerData.push_back(*record);
    }
  }
  return out;
}

void convertToUserFaces(const ext::Records<ext::VL2UserFace>& plain, const ext::Records<ext::VL2UserFaceEx>& extended,
                        Repeated<qnex::user::UserFace>* out) {
  for (const auto& r : plain) {
    auto* f = out->Add();
    f->set_userid(r.UserID);
    for (auto& face : face::convertToFaceData(r.FaceData, {})) *f->add_faces() = std::move(face);
  }
  for (const auto& r : extended) {
    auto* f = out->Add();
    f->set_userid(r.UserID);
    for (auto& face : face::convertToFaceData({}, r.FaceExData)) *f->add_faces() = std::move(face);
  }
}

util::err::Result<UserFaceRecords> convertToVL2UserFaces(const Repeated<qnex::user::UserFace>& faces) {
  UserFaceRecords out;
  for (const auto& f : faces) {
    if (auto st = CheckUserID(f.userid()); !st) return util::err::Fail(st.error());
    auto split = face::convertToVL2FaceData(f.faces());
    if (!split) return util::err::Fail(split.error());
    if (!split->Classic.empty()) out.first.push_back({f.userid(), std::move(split->Classic)});
    if (!split->Extended.empty()) out.second.push_back({f.userid(), std::move(split->Extended)});
  }
  return out;
}

util::err::Result<ext::Records<ext::VL2UserAccessGroup>> convertToVL2UserAccessGroups(
    const Repeated<qnex::user::UserAccessGroup>& groups) {
  ext::Records<ext::VL2UserAccessGroup> out;
  for (const auto& g : groups) {
    if (auto st = CheckUserID(g.userid()); !st) return util::err::Fail(st.error());
    out.push_back({g.userid(), {g.accessgroupids().begin(), g.accessgroupids().end()}});
  }
  return out;
}

util::err::Result<ext::Records<ext::VL2UserJobCode>> convertToVL2UserJobCodes(
    const Repeated<qnex::user::UserJobCode>& jobCodes) {
  ext::Records<ext::VL2UserJobCode> out;
  for (const auto& j : jobCodes) {
    if (auto st = CheckUserID(j.userid()); !st) return util::err::Fail(st.error());
    auto job = tna::convertToVL2JobData(j.jobcodes());
    if (!job) return util::err::Fail(job.error());
    out.push_back({j.userid(), *job});
  }
  return out;
}

// ---------------------------------------------------------------- checks

Status validateUser(const qnex::user::UserInfo& user) {
  if (!user.has_hdr()) return Reject("User header should not be null");
  const auto& h = user.hdr();
  const std::string& id = h.id();
  const std::uint32_t keep = h.updatemask();
  if (auto st = CheckCount(id, h.numoffinger(), user.fingers_size(), keep & kKeepFinger, kMaxFingers, "fingers",
                           [&] {
                             return fmt::format("Invalid finger data {}: {} [{} fingers]", id, h.numoffinger(),
                                                user.fingers_size());
                           });
      !st)
    return st;
  if (auto st = CheckCount(id, h.numofcard(), user.cards_size(), keep & kKeepCard, kMaxCards, "cards",
                           [&] { return fmt::format("Invalid card data {}: {}", id, h.numofcard()); });
      !st)
    return st;
  if (auto st = CheckCount(id, h.numofface(), user.faces_size(), keep & kKeepFace, kMaxFaces, "faces",
                           [&] { return fmt::format("Invalid face data {}: {}", id, h.numofface()); });
      !st)
    return st;
  if (user.accessgroupids_size() > kMaxAccessGroups)
    return Reject(
        fmt::format("Too many access groups {}: {} > {}", id, user.accessgroupids_size(), kMaxAccessGroups));
  if (user.jobcodes_size() > kMaxJobCodes)
    return Reject(fmt::format("Too many job codes {}: {} > {}", id, user.jobcodes_size(), kMaxJobCodes));
  for (const auto& f : user.fingers()) {
    if (auto st = CheckFingerTemplates(f); !st) return st;
  }
  for (const auto& f : user.faces()) {
    if (auto st = face::checkFaceData(f); !st) return st;
  }
  if (user.photo().size() > data::VL2UserPhoto::kMaxData)
    return Reject(fmt::format("Too large photo {}: {} > {}", id, user.photo().size(), data::VL2UserPhoto::kMaxData));
  // Every field's own bounds, without building the large sections.
  if (auto rec = convertToVL2Info(user, Sections::kChecksOnly); !rec) return Reject(rec.error().Text());
  return {};
}

Status validateAccessGroups(const Repeated<qnex::user::UserAccessGroup>& groups) {
  return CheckEntries(groups, "User access groups should not be null", "access group", kMaxAccessGroups,
                      [](const auto& e) { return e.accessgroupids_size(); });
}

Status validateCards(const Repeated<qnex::user::UserCard>& cards) {
  return CheckEntries(cards, "User cards should not be null", "cards", kMaxCards,
                      [](const auto& e) { return e.cards_size(); });
}

Status validateFaces(const Repeated<qnex::user::UserFace>& faces) {
  if (auto st = CheckEntries(faces, "User faces should not be null", "faces", kMaxFaces,
                             [](const auto& e) { return e.faces_size(); });
      !st)
    return st;
  for (const auto& e : faces) {
    for (const auto& f : e.faces()) {
      if (auto st = face::checkFaceData(f); !st) return st;
    }
  }
  return {};
}

Status validateFingers(const Repeated<qnex::user::UserFinger>& fingers) {
  if (auto st = CheckEntries(fingers, "User fingers should not be null", "fingers", kMaxFingers,
                             [](const auto& e) { return e.fingers_size(); });
      !st)
    return st;
  for (const auto& e : fingers) {
    for (const auto& f : e.fingers()) {
      if (auto st = CheckFingerTemplates(f); !st) return st;
    }
  }
  return {};
}

Status validateJobCodes(const Repeated<qnex::user::UserJobCode>& jobCodes) {
  return CheckEntries(jobCodes, "User job codes should not be null", "job codes", kMaxJobCodes,
                      [](const auto& e) { return e.jobcodes_size(); });
}

}  // namespace relvane::gateway::service::user::impl
