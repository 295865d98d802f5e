/*
 * Converts lists of per-user cards, fingers, faces, access groups and job codes between API
 * messages and device records, and checks such lists. The setters in user.cpp first run a list's
 * validator, which looks at counts and, for faces and fingers, at content, and then its converter,
 * which checks user ids and refuses conflicting duplicates. Cards, fingers and faces read from a
 * device go the other way, into the response. Each converter to device records stops at the first
 * failure and returns the error without a partial list.
 */
#include "gateway/service/user/impl/convert.h"

#include <string>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "gateway/service/reject.h"
#include "gateway/service/convert/card.h"
#include "gateway/service/convert/face.h"
#include "gateway/service/convert/finger.h"
#include "gateway/service/convert/job_code.h"
#include "gateway/service/convert/user.h"
#include "proto/command/user/user.h"
#include "util/conv/quote.h"
#include "util/log/log.h"

namespace relvane::gateway::service::user::impl {

namespace {

using util::err::Status;

// A finger reaches the device with both its templates whole, or is refused.
Status CheckFingerTemplates(const qnex::finger::FingerData& f) { return convert::checkFingerprint(&f); }

// A user id exactly as the client gave it (the device holds those bytes);
// cut to its field, read by the device up to a zero byte, or empty or blank,
// it would name another user or none.
util::err::Result<std::string> HeldID(const std::string& id) {
  // The result owns its string, so a caller can move it into a record. An id that DeviceUserID
  // rejects fails the whole list, not just its entry.
  auto held = proto::command::user::DeviceUserID(id);
  if (!held) return util::err::Fail(held.error());
  return std::string(*held);
}

// One record per user: of two different records for one user (ids compared
// exactly) the device would get only one.
template <typename R, typename Part>
Status OneRecordPerUser(const ext::Records<R>& records, Part part) {
  // The id is the key and the comparison sees only the part picked by the caller, so two entries
  // for one user with equal parts are not a conflict.
  return NamedOnce("User ID", records, [](const R& r) { return r.UserID; },
                   [&](const R& a, const R& b) { return part(a) == part(b); });
}

// The list validators' shared form: none is refused, and so is the first
// entry whose list is over the limit.
template <typename Entry, typename Size>
Status CheckEntries(const Repeated<Entry>& entries, const char* empty, const char* what, int limit, Size size) {
  if (entries.empty()) return Reject(empty);
  for (const auto& e : entries) {
    // Only a count above the limit is refused: with a limit of 10, 10 items pass and 11 do not. An
    // entry with an empty list passes too. The id is not checked here but later, in HeldID.
    if (size(e) > limit)
      return Reject(fmt::format("Too many {} for {}: {} > {}", what, util::conv::Quote(e.userid()), size(e), limit));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- one part of users

void convertToUserCards(const ext::Records<ext::VL2UserCard>& records, Repeated<qnex::user::UserCard>* out) {
  for (const auto& r : records) {
    auto* c = out->Add();
    c->set_userid(r.UserID);
    for (auto& card : convert::ConvertToCardData(r.CardData)) *c->add_cards() = std::move(card);
  }
}

util::err::Result<ext::Records<ext::VL2UserCard>> convertToVL2UserCards(const Repeated<qnex::user::UserCard>& cards) {
  ext::Records<ext::VL2UserCard> out;
  for (const auto& c : cards) {
    auto id = HeldID(c.userid());
    if (!id) return util::err::Fail(id.error());
    auto records = convert::ConvertToVL2CardData(c.cards());
    if (!records) return util::err::Fail(records.error());
    out.push_back({std::move(*id), std::move(*records)});
  }
  // The explicit const auto& return type keeps the lambda from copying a user's card data for each
  // comparison.
  if (auto st = OneRecordPerUser(out, [](const auto& r) -> const auto& { return r.CardData; }); !st) return util::err::Fail(st.error());
  return out;
}

void convertToUserFingers(const ext::Records<ext::VL2UserFinger>& records, Repeated<qnex::user::UserFinger>* out) {
  for (const auto& r : records) {
    auto* f = out->Add();
    f->set_userid(r.UserID);
    for (const auto& finger : r.FingerData) *f->add_fingers() = convert::convertToFingerData(finger);
  }
}

util::err::Result<ext::Records<ext::VL2UserFinger>> convertToVL2UserFingers(
    const Repeated<qnex::user::UserFinger>& fingers) {
  ext::Records<ext::VL2UserFinger> out;
  for (const auto& f : fingers) {
    auto id = HeldID(f.userid());
    if (!id) return util::err::Fail(id.error());
    // The record joins the list first and its fingers are then added in place. The reference stays
    // valid because out does not grow again until the next user, and a finger that fails to
    // convert drops the whole list.
    auto& r = out.emplace_back();
    r.UserID = std::move(*id);
    for (const auto& finger : f.fingers()) {
      auto record = convert::convertToVL2Fingerprint(finger);
      if (!record) return util::err::Fail(record.error());
      r.FingerData.push_back(*record);
    }
  }
  if (auto st = OneRecordPerUser(out, [](const auto& r) -> const auto& { return r.FingerData; }); !st)
    return util::err::Fail(st.error());
  return out;
}

void convertToUserFaces(const ext::Records<ext::VL2UserFace>& plain, const ext::Records<ext::VL2UserFaceEx>& extended,
                        Repeated<qnex::user::UserFace>* out) {
  // GetFace in user.cpp fills just one of the two lists, by the kind of faces the device supports.
  // A user present in both would get two entries in the response, as nothing is merged here.
  for (const auto& r : plain) {
    auto* f = out->Add();
    f->set_userid(r.UserID);
    for (auto& face : convert::convertToFaceData(r.FaceData, {})) *f->add_faces() = std::move(face);
  }
  for (const auto& r : extended) {
    auto* f = out->Add();
    f->set_userid(r.UserID);
    for (auto& face : convert::convertToFaceData({}, r.FaceExData)) *f->add_faces() = std::move(face);
  }
}

util::err::Result<UserFaceRecords> convertToVL2UserFaces(const Repeated<qnex::user::UserFace>& faces) {
  UserFaceRecords out;
  for (const auto& f : faces) {
    auto id = HeldID(f.userid());
    if (!id) return util::err::Fail(id.error());
    auto split = convert::convertToVL2FaceData(f.faces());
    if (!split) return util::err::Fail(split.error());
    // A user with both kinds gets a record in each list, which is why the id is copied instead of
    // moved. A user with no faces gets none in either, and SetFace then refuses the request
    // through UserWithoutKind.
    if (!split->Classic.empty()) out.first.push_back({*id, std::move(split->Classic)});
    if (!split->Extended.empty()) out.second.push_back({*id, std::move(split->Extended)});
  }
  // The two lists are checked apart, so a user's plain record and extended record do not clash;
  // only records of the same kind are compared.
  if (auto st = OneRecordPerUser(out.first, [](const auto& r) -> const auto& { return r.FaceData; }); !st)
    return util::err::Fail(st.error());
  if (auto st = OneRecordPerUser(out.second, [](const auto& r) -> const auto& { return r.FaceExData; }); !st)
    return util::err::Fail(st.error());
  return out;
}

util::err::Result<ext::Records<ext::VL2UserAccessGroup>> convertToVL2UserAccessGroups(
    const Repeated<qnex::user::UserAccessGroup>& groups) {
  ext::Records<ext::VL2UserAccessGroup> out;
  for (const auto& g : groups) {
    auto id = HeldID(g.userid());
    if (!id) return util::err::Fail(id.error());
    // Group ids are copied as given; the setters have already limited their number per user
    // through validateAccessGroups.
    out.push_back({std::move(*id), {g.accessgroupids().begin(), g.accessgroupids().end()}});
  }
  if (auto st = OneRecordPerUser(out, [](const auto& r) -> const auto& { return r.AccessGroupIDs; }); !st)
    return util::err::Fail(st.error());
  return out;
}

util::err::Result<ext::Records<ext::VL2UserJobCode>> convertToVL2UserJobCodes(
    const Repeated<qnex::user::UserJobCode>& jobCodes) {
  ext::Records<ext::VL2UserJobCode> out;
  for (const auto& j : jobCodes) {
    auto id = HeldID(j.userid());
    if (!id) return util::err::Fail(id.error());
    auto job = convert::convertToVL2JobData(j.jobcodes());
    if (!job) return util::err::Fail(job.error());
    out.push_back({std::move(*id), *job});
  }
  if (auto st = OneRecordPerUser(out, [](const auto& r) -> const auto& { return r.JobData; }); !st) return util::err::Fail(st.error());
  return out;
}

// ---------------------------------------------------------------- checks

Status validateAccessGroups(const Repeated<qnex::user::UserAccessGroup>& groups) {
  return CheckEntries(groups, "User access groups should not be null", "access group", convert::kMaxAccessGroups,
                      [](const auto& e) { return e.accessgroupids_size(); });
}

Status validateCards(const Repeated<qnex::user::UserCard>& cards) {
  return CheckEntries(cards, "User cards should not be null", "cards", convert::kMaxCards,
                      [](const auto& e) { return e.cards_size(); });
}

Status validateFaces(const Repeated<qnex::user::UserFace>& faces) {
  // Counts are checked over the whole list first, so an oversized entry anywhere is refused before
  // any face's content is examined.
  if (auto st = CheckEntries(faces, "User faces should not be null", "faces", convert::kMaxFaces,
                             [](const auto& e) { return e.faces_size(); });
      !st)
    return st;
  for (const auto& e : faces) {
    for (const auto& f : e.faces()) {
      if (auto st = convert::checkFaceData(f); !st) return st;
    }
  }
  return {};
}

Status validateFingers(const Repeated<qnex::user::UserFinger>& fingers) {
  if (auto st = CheckEntries(fingers, "User fingers should not be null", "fingers", convert::kMaxFingers,
                             [](const auto& e) { return e.fingers_size(); });
      !st)
    return st;
  for (const auto& e : fingers) {
    for (const auto& f : e.fingers()) {
      // convertToVL2UserFingers does not call CheckFingerTemplates itself, so this validator has
      // to run before the conversion, as the setters do.
      if (auto st = CheckFingerTemplates(f); !st) return st;
    }
  }
  return {};
}

Status validateJobCodes(const Repeated<qnex::user::UserJobCode>& jobCodes) {
  // Only counts are checked here; the codes themselves are first looked at during conversion, by
  // convertToVL2JobData.
  return CheckEntries(jobCodes, "User job codes should not be null", "job codes", convert::kMaxJobCodes,
                      [](const auto& e) { return e.jobcodes_size(); });
}

}  // namespace relvane::gateway::service::user::impl
