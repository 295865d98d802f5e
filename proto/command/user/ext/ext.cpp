#include "proto/command/user/ext/ext.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace relvane::proto::command::user::ext {

using util::err::Fail;
using util::err::Result;
using util::err::Status;

namespace {

// What each part is: the sections its read asks for, the member of the user
// it replaces, the header count that follows it, and the text of a failed
// read.
template <typename R>
struct Part;

template <>
struct Part<VL2UserAccessGroup> {
  static constexpr std::uint32_t kMask = data::kMaskHdr | data::kMaskAccessGroup;
  static constexpr const char* kContext = "Cannot get user info for access group";
  static auto& Of(data::VL2UserInfo& u) { return u.AccessGroupID; }
  static auto& Of(VL2UserAccessGroup& r) { return r.AccessGroupIDs; }
  static const auto& Of(const VL2UserAccessGroup& r) { return r.AccessGroupIDs; }
  static void Count(data::VL2UserInfo&) {}
};

template <>
struct Part<VL2UserCard> {
  static constexpr std::uint32_t kMask = data::kMaskHdr | data::kMaskCard;
  static constexpr const char* kContext = "Cannot get user info for card";
  static auto& Of(data::VL2UserInfo& u) { return u.CardData; }
  static auto& Of(VL2UserCard& r) { return r.CardData; }
  static const auto& Of(const VL2UserCard& r) { return r.CardData; }
  static void Count(data::VL2UserInfo& u) { u.Hdr.NumOfCard = static_cast<std::uint8_t>(u.CardData.size()); }
};

template <>
struct Part<VL2UserFace> {
  static constexpr std::uint32_t kMask = data::kMaskHdr | data::kMaskFace;
  static constexpr const char* kContext = "Cannot get user info for face";
  static constexpr const char* kSetLog = "Set Face: {}";
  static auto& Of(data::VL2UserInfo& u) { return u.FaceData; }
  static auto& Of(VL2UserFace& r) { return r.FaceData; }
  static const auto& Of(const VL2UserFace& r) { return r.FaceData; }
  static void Count(data::VL2UserInfo& u) { u.Hdr.NumOfFace = static_cast<std::uint8_t>(u.FaceData.size()); }
};

template <>
struct Part<VL2UserFaceEx> {
  static constexpr std::uint32_t kMask = data::kMaskAll;
  static constexpr const char* kContext = "Cannot get user info for face R8";
  static constexpr const char* kSetLog = "Set Face R8: {}";
  static auto& Of(data::VL2UserInfo& u) { return u.FaceExData; }
  static auto& Of(VL2UserFaceEx& r) { return r.FaceExData; }
  static const auto& Of(const VL2UserFaceEx& r) { return r.FaceExData; }
  static void Count(data::VL2UserInfo& u) { u.Hdr.NumOfFace = static_cast<std::uint8_t>(u.FaceExData.size()); }
};

template <>
struct Part<VL2UserFinger> {
  static constexpr std::uint32_t kMask = data::kMaskHdr | data::kMaskFinger;
  static constexpr const char* kContext = "Cannot get user info for finger";
  static auto& Of(data::VL2UserInfo& u) { return u.FingerData; }
  static auto& Of(VL2UserFinger& r) { return r.FingerData; }
  static const auto& Of(const VL2UserFinger& r) { return r.FingerData; }
  static void Count(data::VL2UserInfo& u) { u.Hdr.NumOfFinger = static_cast<std::uint8_t>(u.FingerData.size()); }
};

template <>
struct Part<VL2UserJobCode> {
  static constexpr std::uint32_t kMask = data::kMaskHdr | data::kMaskJob;
  static constexpr const char* kContext = "Cannot get user info for job code";
  static auto& Of(data::VL2UserInfo& u) { return u.JobData; }
  static auto& Of(VL2UserJobCode& r) { return r.JobData; }
  static const auto& Of(const VL2UserJobCode& r) { return r.JobData; }
  static void Count(data::VL2UserInfo&) {}
};

template <typename R>
concept LogsSet = requires { Part<R>::kSetLog; };

}  // namespace

std::string_view StoredUserID(std::string_view id) { return DeviceUserID(id).value_or(id); }

util::err::Error UserNotFound(std::string_view id) {
  return util::err::Wrap(kUserNotFoundText, util::err::Error(std::string(id)));
}

bool IsUserNotFound(const util::err::Error& e) { return e.Message() == kUserNotFoundText && e.Cause() != nullptr; }

template <typename R>
Result<Records<R>> DefaultUserExtHandler::Get(const Conn& conn, std::uint32_t id, const UserIDs& ids) {
  auto users = handler_.GetUserInfo(conn, id, ids, Part<R>::kMask);
  if (!users) {
    auto e = util::err::Wrap(Part<R>::kContext, users.error());
    conn->Log().Error(e.Text());
    return Fail(std::move(e));
  }
  Records<R> out;
  out.reserve(users->size());
  for (auto& u : *users) {
    R& r = out.emplace_back();
    r.UserID = u.Hdr.UserID.Text();
    Part<R>::Of(r) = std::move(Part<R>::Of(u));
  }
  return out;
}

template <typename R>
Status DefaultUserExtHandler::Set(const Conn& conn, std::uint32_t id, const Records<R>& records) {
  UserIDs ids;
  ids.reserve(records.size());
  for (const auto& r : records) ids.push_back(r.UserID);
  auto users = handler_.GetUserInfoAll(conn, id, ids);
  if constexpr (LogsSet<R>) conn->Log().Debugf(Part<R>::kSetLog, records.size());
  if (!users) {
    auto e = util::err::Wrap(Part<R>::kContext, users.error());
    conn->Log().Error(e.Text());
    return Fail(std::move(e));
  }
  // Every record must name a user the device holds, or nothing is written:
  // a record left out would be a change the caller was told had been made.
  for (const auto& r : records) {
    const std::string_view stored = StoredUserID(r.UserID);
    const bool held = std::any_of(users->begin(), users->end(),
                                  [&](const data::VL2UserInfo& u) { return u.Hdr.UserID.Held() == stored; });
    if (!held) {
      auto e = UserNotFound(r.UserID);
      conn->Log().Error(e.Text());
      return Fail(std::move(e));
    }
  }
  for (auto& u : *users) {
    const std::string_view userID = u.Hdr.UserID.Held();
    for (const auto& r : records) {
      if (StoredUserID(r.UserID) != userID) continue;
      Part<R>::Of(u) = Part<R>::Of(r);
      Part<R>::Count(u);
      break;
    }
  }
  auto [count, payload] = ConvertUserToBuf(*users);
  return handler_.EnrollUser(conn, id, count, payload, true);
}

template <typename R>
DeviceErrors DefaultUserExtHandler::SetMulti(const ConnTable& conns, const Records<R>& records) {
  // The fan-out returns only when every device is done with the records.
  return multi::FanOut(conns, multi::Sequence([this, &records](const Conn& conn, std::uint32_t id) {
                         return Set<R>(conn, id, records);
                       }));
}

#define RELVANE_USER_PART(Name, R)                                                                           \
  Result<Records<R>> DefaultUserExtHandler::Get##Name(const Conn& conn, std::uint32_t id, const UserIDs& ids) { \
    return Get<R>(conn, id, ids);                                                                              \
  }                                                                                                            \
  Status DefaultUserExtHandler::Set##Name(const Conn& conn, std::uint32_t id, const Records<R>& records) {     \
    return Set<R>(conn, id, records);                                                                          \
  }                                                                                                            \
  DeviceErrors DefaultUserExtHandler::Set##Name##Multi(const ConnTable& conns, const Records<R>& records) {    \
    return SetMulti<R>(conns, records);                                                                        \
  }

RELVANE_USER_PART(AccessGroup, VL2UserAccessGroup)
RELVANE_USER_PART(Card, VL2UserCard)
RELVANE_USER_PART(Face, VL2UserFace)
RELVANE_USER_PART(FaceEx, VL2UserFaceEx)
RELVANE_USER_PART(Finger, VL2UserFinger)
RELVANE_USER_PART(JobCode, VL2UserJobCode)

#undef RELVANE_USER_PART

UserExtHandler& GetUserExtHandler() {
  static DefaultUserExtHandler* handler = new DefaultUserExtHandler(GetUserHandler());
  return *handler;
}

}  // namespace relvane::proto::command::user::ext
