#pragma once

#include <utility>

#include <google/protobuf/repeated_ptr_field.h>

#include "proto/command/user/data/user.h"
#include "proto/command/user/ext/ext.h"
#include "service/user/user.pb.h"
#include "util/err/error.h"

// The parts of users (cards, fingers, faces, access groups, job codes)
// between the API lists and the device's per-user records, and the checks a
// list passes before any device is contacted. Whole users convert through
// gateway/service/convert/user.h.
namespace relvane::gateway::service::user::impl {

namespace data = proto::command::user::data;
namespace ext = proto::command::user::ext;
template <typename T>
using Repeated = google::protobuf::RepeatedPtrField<T>;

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

// The checks of a list of user parts; a refusal's text (logged at error
// level) names ids and counts, never template or photo bytes.
util::err::Status validateAccessGroups(const Repeated<qnex::user::UserAccessGroup>& groups);
util::err::Status validateCards(const Repeated<qnex::user::UserCard>& cards);
util::err::Status validateFaces(const Repeated<qnex::user::UserFace>& faces);
util::err::Status validateFingers(const Repeated<qnex::user::UserFinger>& fingers);
util::err::Status validateJobCodes(const Repeated<qnex::user::UserJobCode>& jobCodes);

}  // namespace relvane::gateway::service::user::impl
