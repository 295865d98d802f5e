/*
 * Moves a user between the API message and the device record, section by section, handing cards,
 * fingers, faces and job codes to their own converters. validateUser checks the header, the stated
 * counts and the list limits first, then runs convertToVL2Info in its checks-only form, so that
 * the bounds of the single fields are written in one place. In the conversion a Checked object
 * gathers the outcome of the steps; later steps may still run after a failure, and Finish settles
 * at the end whether the record or the refusal is returned.
 */
#include "gateway/service/convert/user.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "gateway/service/reject.h"
#include "gateway/service/convert/card.h"
#include "gateway/service/convert/face.h"
#include "gateway/service/convert/finger.h"
#include "gateway/service/convert/job_code.h"
#include "util/conv/quote.h"
#include "util/log/log.h"

namespace relvane::gateway::service::convert {

namespace {

namespace user_data = proto::command::user::data;
using util::err::Status;

// The mode byte for "not set". It is also the starting value of the modes in a new setting, so a
// user without a setting goes out with it.
constexpr std::uint8_t kModeNotSet = 255;
// Bits of the header's update mask. A set bit lets the stated count differ from the list that came
// with it, one bit for each kind of section.
constexpr std::uint32_t kKeepCard = qnex::user::KEEP_USER_CARD;
constexpr std::uint32_t kKeepFinger = qnex::user::KEEP_USER_FINGER;
constexpr std::uint32_t kKeepFace = qnex::user::KEEP_USER_FACE;

std::string StringOf(const util::conv::Bytes& b) { return std::string(b.begin(), b.end()); }

// An extended mode of 0 goes out as "not set"; any other must fit its byte.
void SetExtMode(Checked& in, std::uint8_t& field, std::string_view what, std::uint32_t mode) {
  // A 0 therefore does not survive a round trip: it is stored as 255, and convertFromVL2Info
  // reports 255.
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
  // A count of 3 with a list of 2 is refused when the flag is clear and passes when it is set. A
  // count of 0 with a list of 2 passes either way, since 0 is taken as no count given. The text
  // comes from a callable, so it is built only for a refusal.
  if (count < 0 || (count > 0 && !keep && listSize != count)) return Reject(mismatch());
  if (count > 0 && !keep && count > limit) return Reject(fmt::format("Too many {} {}: {} > {}", what, id, count, limit));
  // This still applies when the count is 0 or the flag is set: 11 fingers with a count of 0 get
  // past the comparisons above and are stopped here by the limit of 10.
  if (listSize > limit) return Reject(fmt::format("Too many {} {}: {} > {}", what, id, listSize, limit));
  return {};
}

// A finger reaches the device with both its templates whole, or is refused.
Status CheckFingerTemplates(const qnex::finger::FingerData& f) { return checkFingerprint(&f); }

}  // namespace

// ---------------------------------------------------------------- from the device

qnex::user::UserHdr convertFromVL2Hdr(const user_data::VL2UserHdr& h) {
  qnex::user::UserHdr out;
  out.set_id(h.UserID.Text());
  out.set_numofcard(h.NumOfCard);
  out.set_numoffinger(h.NumOfFinger);
  out.set_numofface(h.NumOfFace);
  out.set_authgroupid(h.AuthGroupID);
  out.set_updatemask(h.InfoMask);
  return out;
}

qnex::user::UserInfo convertFromVL2Info(const user_data::VL2UserInfo& u) {
  qnex::user::UserInfo out;
  *out.mutable_hdr() = convertFromVL2Hdr(u.Hdr);
  auto* s = out.mutable_setting();
  s->set_starttime(u.Setting.StartTime);
  s->set_endtime(u.Setting.EndTime);
  s->set_biometricauthmode(u.Setting.BiometricAuthMode);
  s->set_cardauthmode(u.Setting.CardAuthMode);
  s->set_idauthmode(u.Setting.IDAuthMode);
  s->set_securitylevel(static_cast<qnex::user::SecurityLevel>(u.Setting.SecurityLevel));
  const user_data::VL2UserSettingEx ex =
      u.SettingEx.value_or(user_data::VL2UserSettingEx{kModeNotSet, kModeNotSet, kModeNotSet, kModeNotSet, {}});
  s->set_faceauthextmode(ex.FaceAuthMode);
  s->set_fingerauthextmode(ex.FingerAuthMode);
  s->set_cardauthextmode(ex.CardAuthMode);
  s->set_idauthextmode(ex.IDAuthMode);
  out.set_name(util::conv::ToValidUTF8(u.Name));
  for (auto& c : ConvertToCardData(u.CardData)) *out.add_cards() = std::move(c);
  for (const auto& f : u.FingerData) *out.add_fingers() = convertToFingerData(f);
  for (auto& f : convertToFaceData(u.FaceData, u.FaceExData)) *out.add_faces() = std::move(f);
  out.mutable_accessgroupids()->Add(u.AccessGroupID.begin(), u.AccessGroupID.end());
  // A null pointer stands for a record without a job section and leaves the list empty.
  convertToJobCodes(u.JobData ? &*u.JobData : nullptr, out.mutable_jobcodes());
  // The bytes are handed on at their full length, so a PIN that was padded with zeros comes back
  // with them.
  out.set_pin(StringOf(u.PIN));
  if (u.Photo) {
    // The size is a number from the record and may exceed the buffer. Taking the smaller value
    // keeps the read inside Data: a size of kMaxData + 1 yields kMaxData bytes.
    const auto n = std::min<std::size_t>(u.Photo->Size, user_data::VL2UserPhoto::kMaxData);
    out.set_photo(std::string(u.Photo->Data.begin(), u.Photo->Data.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  return out;
}

// ---------------------------------------------------------------- to the device

util::err::Result<std::pair<user_data::VL2UserSetting, user_data::VL2UserSettingEx>> convertToVL2UserSetting(
    const qnex::user::UserSetting* setting) {
  user_data::VL2UserSetting s{0, 0, kModeNotSet, kModeNotSet, kModeNotSet, 0};
  user_data::VL2UserSettingEx ex{kModeNotSet, kModeNotSet, kModeNotSet, kModeNotSet, {}};
  Checked in;
  if (setting) {
    s.StartTime = setting->starttime();
    s.EndTime = setting->endtime();
    // The three basic modes go out as given, a 0 included; only the extended modes below turn 0
    // into 255. So a message with all modes 0 gives basic modes of 0 and extended modes of 255.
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

util::err::Result<user_data::VL2UserInfo> convertToVL2Info(const qnex::user::UserInfo& user, Sections sections) {
  user_data::VL2UserInfo u;
  Checked in;
  const auto& h = user.hdr();
  in.SetID(u.Hdr.UserID, "User ID", h.id());
  // The counts come from the lists and not from the message header, so that they agree with the
  // sections in the record. A header that states 3 fingers, has the keep bit set and brings an
  // empty list passes validateUser and goes out with a count of 0 and the keep bit in InfoMask.
  in.Set(u.Hdr.NumOfCard, "cards", user.cards_size());
  in.Set(u.Hdr.NumOfFinger, "fingers", user.fingers_size());
  // The face count follows the faces of the kind the device takes (set by
  // the service); until then that of the list.
  in.Set(u.Hdr.NumOfFace, "faces", user.faces_size());
  u.Hdr.AuthGroupID = h.authgroupid();
  in.Set(u.Hdr.InfoMask, "updateMask", h.updatemask());
  // A label: what the device will hold of it.
  u.Name = util::conv::FieldText("name", user.name(), user_data::kNameSize, util::conv::FieldKind::kLabel).value_or("");
  auto setting = convertToVL2UserSetting(user.has_setting() ? &user.setting() : nullptr);
  if (setting) {
    u.Setting = setting->first;
    u.SettingEx = setting->second;
  } else {
    in.Check(util::err::Fail(setting.error()));
  }
  // A PIN is bytes (often the 32 bytes of a PIN hash, which may hold any
  // byte value): measured and copied as they are, nothing trimmed.
  if (!user.pin().empty()) {
    // An empty PIN never gets here and leaves the section empty, which differs from a section of
    // zeros. A PIN that is too long is noted as a failure, but the lines below still run.
    in.Check(BytesFit("PIN", user.pin().size(), user_data::kPINSize));
    u.PIN.assign(user_data::kPINSize, 0);
    // The smaller length matters because the check above does not stop the copy: without it a PIN
    // of kPINSize + 1 bytes would be written past the end of the buffer.
    std::copy_n(user.pin().begin(), std::min(user.pin().size(), user_data::kPINSize), u.PIN.begin());
  }
  in.Check(BytesFit("Photo", user.photo().size(), user_data::VL2UserPhoto::kMaxData));
  // The size check has to come before this line: the copy below has no bound of its own, and it is
  // the ok test that keeps a photo over the limit away from it.
  if (!user.photo().empty() && sections == Sections::kAll && in.ok()) {
    u.Photo = std::make_unique<user_data::VL2UserPhoto>();
    in.Set(u.Photo->Size, "photo", user.photo().size());
    std::copy(user.photo().begin(), user.photo().end(), u.Photo->Data.begin());
  }
  if (auto cards = ConvertToVL2CardData(user.cards()))
    u.CardData = std::move(*cards);
  else
    in.Check(util::err::Fail(cards.error()));
  // A refused finger does not end the loop. The others are still converted, and the failure handed
  // to the Checked object makes the whole user fail at the end.
  for (const auto& f : user.fingers()) {
    if (auto finger = convertToVL2Fingerprint(f))
      u.FingerData.push_back(*finger);
    else
      in.Check(util::err::Fail(finger.error()));
  }
  if (sections == Sections::kAll) {
    // Face records are large, so none are built once an earlier step has failed and the result
    // would be dropped anyway.
    if (!user.faces().empty() && in.ok()) {
      if (auto faces = convertToVL2FaceData(user.faces())) {
        u.FaceData = std::move(faces->Classic);
        u.FaceExData = std::move(faces->Extended);
      } else {
        in.Check(util::err::Fail(faces.error()));
      }
    }
  } else {
    // The faces get the same check as in validateUser, without a record being built for them.
    for (const auto& f : user.faces()) in.Check(checkFaceData(f));
  }
  in.Check(CountFits("access groups", static_cast<std::size_t>(user.accessgroupids_size()),
                     static_cast<std::size_t>(kMaxAccessGroups)));
  u.AccessGroupID.assign(user.accessgroupids().begin(), user.accessgroupids().end());
  // Without job codes the section stays absent, instead of being present with a count of 0.
  if (!user.jobcodes().empty()) {
    if (auto job = convertToVL2JobData(user.jobcodes()))
      u.JobData = *job;
    else
      in.Check(util::err::Fail(job.error()));
  }
  return std::move(in).Finish(std::move(u));
}

// ---------------------------------------------------------------- checks

Status validateUser(const qnex::user::UserInfo& user) {
  // This must come first: the id quoted in the refusals, the stated counts and the keep bits are
  // all read from the header.
  if (!user.has_hdr()) return Reject("User header should not be null");
  const auto& h = user.hdr();
  // The id as the messages below quote it.
  const std::string id = util::conv::Quote(h.id());
  const std::uint32_t keep = h.updatemask();
  // The stated counts and list lengths are checked before any single template or face, so an
  // overlong list is refused without its contents being looked at.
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
  // For access groups and job codes no stated count is compared, just the length of the list. The
  // conversion tests these limits again, but its checks are not given the user's id, so testing
  // here first lets the refusal name the user.
  if (user.accessgroupids_size() > kMaxAccessGroups)
    return Reject(
        fmt::format("Too many access groups {}: {} > {}", id, user.accessgroupids_size(), kMaxAccessGroups));
  if (user.jobcodes_size() > kMaxJobCodes)
    return Reject(fmt::format("Too many job codes {}: {} > {}", id, user.jobcodes_size(), kMaxJobCodes));
  for (const auto& f : user.fingers()) {
    if (auto st = CheckFingerTemplates(f); !st) return st;
  }
  for (const auto& f : user.faces()) {
    if (auto st = checkFaceData(f); !st) return st;
  }
  // Tested ahead of the conversion for the same reason: the photo check there does not receive the
  // id.
  if (user.photo().size() > user_data::VL2UserPhoto::kMaxData)
    return Reject(fmt::format("Too large photo {}: {} > {}", id, user.photo().size(), user_data::VL2UserPhoto::kMaxData));
  // Every field's own bounds, without building the large sections.
  if (auto rec = convertToVL2Info(user, Sections::kChecksOnly); !rec) return Reject(rec.error().Text());
  return {};
}

}  // namespace relvane::gateway::service::convert
