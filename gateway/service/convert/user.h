#pragma once

#include <utility>

#include "proto/command/user/data/user.h"
#include "service/user/user.pb.h"
#include "util/err/error.h"

// A user between the API message and the device record, and the checks a
// user passes before any device is contacted; the user service and the
// server's answers to a device's user queries share them. A value that its
// device field cannot hold whole (a user id past 32 bytes, a mode past its
// byte, a template past its slot) refuses the request; names are labels and
// are cut at a character boundary.
namespace relvane::gateway::service::convert {

// Per-user limits.
inline constexpr int kMaxCards = 8;
inline constexpr int kMaxFingers = 10;
inline constexpr int kMaxFaces = 5;
inline constexpr int kMaxAccessGroups = qnex::user::MAX_ACCESS_GROUPS;
inline constexpr int kMaxJobCodes = qnex::user::MAX_JOB_CODES;

qnex::user::UserHdr convertFromVL2Hdr(const proto::command::user::data::VL2UserHdr& hdr);
// Sections the device did not send read as their zero values; the extended
// modes as 255 without an extended setting.
qnex::user::UserInfo convertFromVL2Info(const proto::command::user::data::VL2UserInfo& user);
// Without a setting: times 0, modes 255, security level 0, extended modes
// 255. An extended mode of 0 goes out as 255; a mode past 255 is refused.
util::err::Result<std::pair<proto::command::user::data::VL2UserSetting, proto::command::user::data::VL2UserSettingEx>>
convertToVL2UserSetting(const qnex::user::UserSetting* setting);
// kChecksOnly runs every check of the conversion but builds neither faces
// nor photo, the large sections (a face record is over 100 KB).
enum class Sections { kAll, kChecksOnly };
// A user. Its card, finger and face counts are those of its lists (the
// service sets the face count by the face kind the device takes); both face
// kinds and the extended setting are filled.
util::err::Result<proto::command::user::data::VL2UserInfo> convertToVL2Info(const qnex::user::UserInfo& user,
                                                                            Sections sections = Sections::kAll);

// The checks (validateUser includes every check of convertToVL2Info); a
// refusal's text (logged at error level) names ids and counts, never
// template or photo bytes.
util::err::Status validateUser(const qnex::user::UserInfo& user);

}  // namespace relvane::gateway::service::convert
