#include "proto/command/user/ext/ext.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace relvane::proto::command::user::ext {

using util::err::Fail;
using util::err::Result;
using util::err::Status;

namespace {

// What each part is: the sections its read asks for, the member of the user
// it replaces, the text of a failed read, and for a write the section it
// replaces (its body, none to remove it), the header count that follows it
// and its keep flag in the header's mask.
template <typename R>
struct Part;

using util::conv::Bytes;

template <typename T>
std::optional<Bytes> ListBody(const std::vector<T>& items) {
  if (items.empty()) return std::nullopt;
  util::conv::ByteWriter w(items.size() * T::kSize);
  util::record::EncodeItems<T>(w, items);
  return w.Take();
}

template <typename T>
std::uint8_t CountOf(const std::vector<T>& items) {
  // The service refuses lists over the part's limit, far below a byte.
  return static_cast<std::uint8_t>(items.size());
}

template <>
struct Part<VL2UserAccessGroup> {
  static constexpr std::uint32_t kMask = data::kMaskHdr | data::kMaskAccessGroup;
  static constexpr const char* kContext = "Cannot get user info for access group";
  static constexpr std::uint32_t kSection = data::kMaskAccessGroup;
  static constexpr std::uint8_t kKeep = 0;  // no keep flag
  static auto& Of(data::VL2UserInfo& u) { return u.AccessGroupID; }
  static auto& Of(VL2UserAccessGroup& r) { return r.AccessGroupIDs; }
  static std::optional<Bytes> Body(const VL2UserAccessGroup& r) {
    if (r.AccessGroupIDs.empty()) return std::nullopt;
    util::conv::ByteWriter w(r.AccessGroupIDs.size() * 4);
    for (auto g : r.AccessGroupIDs) w.U32(g);
    return w.Take();
  }
  static void Count(data::VL2UserHdr&, const VL2UserAccessGroup&) {}
};

template <>
struct Part<VL2UserCard> {
  static constexpr std::uint32_t kMask = data::kMaskHdr | data::kMaskCard;
  static constexpr const char* kContext = "Cannot get user info for card";
  static constexpr std::uint32_t kSection = data::kMaskCard;
  static constexpr std::uint8_t kKeep = data::kKeepCard;
  static auto& Of(data::VL2UserInfo& u) { return u.CardData; }
  static auto& Of(VL2UserCard& r) { return r.CardData; }
  static std::optional<Bytes> Body(const VL2UserCard& r) { return ListBody(r.CardData); }
  static void Count(data::VL2UserHdr& h, const VL2UserCard& r) { h.NumOfCard = CountOf(r.CardData); }
};

template <>
struct Part<VL2UserFace> {
  static constexpr std::uint32_t kMask = data::kMaskHdr | data::kMaskFace;
  static constexpr const char* kContext = "Cannot get user info for face";
  static constexpr const char* kSetLog = "Set Face: {}";
  static constexpr std::uint32_t kSection = data::kMaskFace;
  static constexpr std::uint8_t kKeep = data::kKeepFace;
  static auto& Of(data::VL2UserInfo& u) { return u.FaceData; }
  static auto& Of(VL2UserFace& r) { return r.FaceData; }
  static std::optional<Bytes> Body(const VL2UserFace& r) { return ListBody(r.FaceData); }
  static void Count(data::VL2UserHdr& h, const VL2UserFace& r) { h.NumOfFace = CountOf(r.FaceData); }
};

template <>
struct Part<VL2UserFaceEx> {
  static constexpr std::uint32_t kMask = data::kMaskAll;
  static constexpr const char* kContext = "Cannot get user info for face R8";
  static constexpr const char* kSetLog = "Set Face R8: {}";
  static constexpr std::uint32_t kSection = data::kMaskFaceEx;
  static constexpr std::uint8_t kKeep = data::kKeepFace;
  static auto& Of(data::VL2UserInfo& u) { return u.FaceExData; }
  static auto& Of(VL2UserFaceEx& r) { return r.FaceExData; }
  static std::optional<Bytes> Body(const VL2UserFaceEx& r) { return ListBody(r.FaceExData); }
  static void Count(data::VL2UserHdr& h, const VL2UserFaceEx& r) { h.NumOfFace = CountOf(r.FaceExData); }
};

template <>
struct Part<VL2UserFinger> {
  static constexpr std::uint32_t kMask = data::kMaskHdr | data::kMaskFinger;
  static constexpr const char* kContext = "Cannot get user info for finger";
  static constexpr std::uint32_t kSection = data::kMaskFinger;
  static constexpr std::uint8_t kKeep = data::kKeepFinger;
  static auto& Of(data::VL2UserInfo& u) { return u.FingerData; }
  static auto& Of(VL2UserFinger& r) { return r.FingerData; }
  static std::optional<Bytes> Body(const VL2UserFinger& r) { return ListBody(r.FingerData); }
  static void Count(data::VL2UserHdr& h, const VL2UserFinger& r) { h.NumOfFinger = CountOf(r.FingerData); }
};

template <>
struct Part<VL2UserJobCode> {
  static constexpr std::uint32_t kMask = data::kMaskHdr | data::kMaskJob;
  static constexpr const char* kContext = "Cannot get user info for job code";
  static constexpr std::uint32_t kSection = data::kMaskJob;
  static constexpr std::uint8_t kKeep = data::kKeepJob;
  static auto& Of(data::VL2UserInfo& u) { return u.JobData; }
  static auto& Of(VL2UserJobCode& r) { return r.JobData; }
  static std::optional<Bytes> Body(const VL2UserJobCode& r) {
    if (!r.JobData) return std::nullopt;
    return util::record::Encode(*r.JobData);
  }
  static void Count(data::VL2UserHdr&, const VL2UserJobCode&) {}
};

// The record's part in place of the user's: its section replaced (or
// removed), the header's count following it and the part's keep flag
// cleared, so the device takes the new part rather than keeping its own.
// Every other section, and the header's bytes past its record, stay as the
// device sent them.
template <typename R>
void Apply(data::UserFrame& frame, const R& r) {
  if (auto body = Part<R>::Body(r))
    frame.Put(Part<R>::kSection, std::move(*body));
  else
    frame.Remove(Part<R>::kSection);
  data::VL2UserHdr h = frame.Hdr;
  Part<R>::Count(h, r);
  h.InfoMask = static_cast<std::uint8_t>(h.InfoMask & ~Part<R>::kKeep);
  frame.SetHeader(h);
}

template <typename R>
concept LogsSet = requires { Part<R>::kSetLog; };

}  // namespace

util::err::Error UserNotFound(std::string_view id) {
  return util::err::Wrap(kUserNotFoundText, util::err::Error(std::string(id)));
}

bool IsUserNotFound(const util::err::Error& e) { return e.Message() == kUserNotFoundText && e.Cause() != nullptr; }

template <typename R>
Result<Records<R>> DefaultUserExtHandler::Get(const Conn& conn, std::uint32_t id, const UserIDs& ids) {
  auto users = handler_.GetUserInfo(conn, id, ids, Part<R>::kMask);
  if (!users) {
    auto e = util::err::Wrap(Part<R>::kContext, users.error());
    conn->Log().Failure(e);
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
  auto frames = handler_.GetUserFrames(conn, id, ids);
  if constexpr (LogsSet<R>) conn->Log().Debugf(Part<R>::kSetLog, records.size());
  if (!frames) {
    auto e = util::err::Wrap(Part<R>::kContext, frames.error());
    conn->Log().Failure(e);
    return Fail(std::move(e));
  }
  // A record names the user whose id field holds exactly its id.
  auto holder = [&](std::string_view userID) -> std::ptrdiff_t {
    auto it = std::find_if(frames->begin(), frames->end(),
                           [&](const data::UserFrame& f) { return f.Hdr.UserID.Held() == userID; });
    return it == frames->end() ? -1 : it - frames->begin();
  };
  // Every record must name a user the device holds, or nothing is written:
  // a record left out would be a change the caller was told had been made.
  std::vector<std::ptrdiff_t> at;
  at.reserve(records.size());
  for (const auto& r : records) {
    at.push_back(holder(r.UserID));
    if (at.back() < 0) {
      auto e = UserNotFound(r.UserID);
      conn->Log().Failure(e);
      return Fail(std::move(e));
    }
  }
  // Only the users named go back, each once, in the device's order.
  std::vector<bool> named(frames->size(), false);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto k = static_cast<std::size_t>(at[i]);
    if (named[k]) continue;  // the first record of a user counts
    named[k] = true;
    Apply((*frames)[k], records[i]);
  }
  util::conv::ByteWriter out;
  std::uint32_t count = 0;
  for (std::size_t k = 0; k < frames->size(); ++k) {
    if (!named[k]) continue;
    (*frames)[k].Write(out);
    ++count;
  }
  return handler_.EnrollUser(conn, id, count, packet::Payload(out.Take()), true);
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
