#pragma once

#include <utility>

#include <google/protobuf/repeated_ptr_field.h>

#include "proto/command/user/data/user.h"
#include "proto/command/user/ext/ext.h"
#include "service/user/user.pb.h"
#include "util/err/error.h"

// Users between the API messages and the device records, and the checks a
// request passes before any device is contacted. A value that its device
// field cannot hold whole (a user id past 32 bytes, a mode past its byte, a
// template past its slot) refuses the request; names are labels and are cut
// at a character boundary.
namespace relvane::gateway::service::user::impl {

namespace data = proto::command::user::data;
namespace ext = proto::command::user::ext;
template <typename T>
using Repeated = google::protobuf::RepeatedPtrField<T>;

// Per-user limits.
inline constexpr int kMaxCards = 8;
inline constexpr int kMaxFingers = 10;
inline constexpr int kMaxFaces = 5;
inline constexpr int kMaxAccessGroups = qnex::user::MAX_ACCESS_GROUPS;
inline constexpr int kMaxJobCodes = qnex::user::MAX_JOB_CODES;

qnex::user::UserHdr convertFromVL2Hdr(const data::VL2UserHdr& hdr);
// Sections the device did not send read as their zero values; the extended
// modes as 255 without an extended setting.
qnex::user::UserInfo convertFromVL2Info(const data::VL2UserInfo& user);
// Without a setting: times 0, modes 255, security level 0, extended modes
// 255. An extended mode of 0 goes out as 255; a mode past 255 is refused.
util::err::Result<std::pair<data::VL2UserSetting, data::VL2UserSettingEx>> convertToVL2UserSetting(
    const qnex::user::UserSetting* setting);
// kChecksOnly runs every check of the conversion but builds neither faces
// nor photo, the large sections (a face record is over 100 KB).
enum class Sections { kAll, kChecksOnly };
// A user. Its card, finger and face counts are those of its lists (the
// service sets the face count by the face kind the device takes); both face
// kinds and the extended setting are filled.
util::err::Result<data::VL2UserInfo> convertToVL2Info(const qnex::user::UserInfo& user,
                                                      Sections sections = Sections::kAll);

void convertToUserCards(const ext::Records<ext::VL2UserCard>& records, Repeated<qnex::user::UserCard>* out);
util::err::Result<ext::Records<ext::VL2UserCard>> convertToVL2UserCards(const Repeated<qnex::user::UserCard>& cards);
void convertToUserFingers(const ext::Records<ext::VL2UserFinger>& records, Repeated<qnex::user::UserFinger>* out);
util::err::Result<ext::Records<ext::VL2UserFinger>> convertToVL2UserFingers(const Repeated<qnex::user::UserFinger>& fingers);
// The plain records' users first, then the extended ones'.
void convertToUserFaces(const ext::Records<ext::VL2UserFace>& plain, const ext::Records<ext::VL2UserFaceEx>& extended,
                        Repeated<qnex::user::UserFace>* out);
// Each user's faces split by kind; a user without faces of a kind has no
// record of that kind.
using UserFaceRecords = std::pair<ext::Records<ext::VL2UserFace>, ext::Records<ext::VL2UserFaceEx>>;
util::err::Result<UserFaceRecords> convertToVL2UserFaces(const Repeated<qnex::user::UserFace>& faces);
util::err::Result<ext::Records<ext::VL2UserAccessGroup>> convertToVL2UserAccessGroups(
    const Repeated<qnex::user::UserAccessGroup>& groups);
util::err::Result<ext::Records<ext::VL2UserJobCode>> convertToVL2UserJobCodes(const Repeated<qnex::user::UserJobCode>& jobCodes);

// The checks (validateUser includes every check of convertToVL2Info); a
// refusal's text (logged at error level) names ids and counts,
// never template or photo bytes.
util::err::Status validateUser(const qnex::user::UserInfo& user);
util::err::Status validateAccessGroups(const Repeated<qnex::user::UserAccessGroup>& groups);
util::err::Status validateCards(const Repeated<qnex::user::UserCard>& cards);
util::err::Status validateFaces(const Repeated<qnex::user::UserFace>& faces);
util::err::Status validateFingers(const Repeated<qnex::user::UserFinger>& fingers);
util::err::Status validateJobCodes(const Repeated<qnex::user::UserJobCode>& jobCodes);

}  // namespace relvane::gateway::service::user::impl
