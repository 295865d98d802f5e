#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/command/user/user.h"

// One part of users (cards, fingers, faces of either kind, access groups or
// job codes) read and replaced for several users at once, on one device or
// many. The device has no per-part commands: a read asks for the header and
// the part's section; a write reads the whole users as the device sends
// them, puts the new part in and enrols the users it names again with
// overwrite: every other section goes back byte for byte as the device held
// it (name, PIN, phrase, sections this side does not know).
namespace relvane::proto::command::user::ext {

// A user's part. A record names its user by its id exactly (DeviceUserID):
// the device is asked with those bytes, and the users it answers with are
// matched byte for byte against the bytes of their id fields.
struct VL2UserAccessGroup {
  std::string UserID;
  std::vector<data::VL2_ACCESS_GROUP_ID> AccessGroupIDs;
};
struct VL2UserCard {
  std::string UserID;
  std::vector<data::VL2CSNCard> CardData;
};
struct VL2UserFace {
  std::string UserID;
  std::vector<data::VL2Face> FaceData;
};
struct VL2UserFaceEx {
  std::string UserID;
  std::vector<data::VL2FaceEx> FaceExData;
};
struct VL2UserFinger {
  std::string UserID;
  std::vector<data::VL2Fingerprint> FingerData;
};
struct VL2UserJobCode {
  std::string UserID;
  std::optional<data::VL2Job> JobData;  // none removes the section
};

template <typename T>
using Records = std::vector<T>;

inline constexpr const char* kUserNotFoundText = "User not found";

// The error of a setter whose record names a user the device does not hold:
// "User not found: <id>", with the id as the record gives it.
util::err::Error UserNotFound(std::string_view id);
bool IsUserNotFound(const util::err::Error& e);

class UserExtHandler {
 public:
  virtual ~UserExtHandler() = default;

  // One record per user the device returned, in its order: "Cannot get user
  // info for card: ..." and so on.
  virtual util::err::Result<Records<VL2UserAccessGroup>> GetAccessGroup(const Conn& conn, std::uint32_t deviceID,
                                                                         const UserIDs& userIDs) = 0;
  virtual util::err::Result<Records<VL2UserCard>> GetCard(const Conn& conn, std::uint32_t deviceID,
                                                           const UserIDs& userIDs) = 0;
  virtual util::err::Result<Records<VL2UserFace>> GetFace(const Conn& conn, std::uint32_t deviceID,
                                                           const UserIDs& userIDs) = 0;
  virtual util::err::Result<Records<VL2UserFaceEx>> GetFaceEx(const Conn& conn, std::uint32_t deviceID,
                                                               const UserIDs& userIDs) = 0;
  virtual util::err::Result<Records<VL2UserFinger>> GetFinger(const Conn& conn, std::uint32_t deviceID,
                                                               const UserIDs& userIDs) = 0;
  virtual util::err::Result<Records<VL2UserJobCode>> GetJobCode(const Conn& conn, std::uint32_t deviceID,
                                                                 const UserIDs& userIDs) = 0;

  // The read fails with the getter's text; the enrolment's error as it is.
  // Only the users the records name are written.
  // A record whose user the device does not hold fails the call with
  // UserNotFound before anything is written; for a user named twice the
  // first record counts (the service refuses two different records for one
  // user before they get here).
  virtual util::err::Status SetAccessGroup(const Conn& conn, std::uint32_t deviceID,
                                           const Records<VL2UserAccessGroup>& records) = 0;
  virtual DeviceErrors SetAccessGroupMulti(const ConnTable& conns, const Records<VL2UserAccessGroup>& records) = 0;
  virtual util::err::Status SetCard(const Conn& conn, std::uint32_t deviceID, const Records<VL2UserCard>& records) = 0;
  virtual DeviceErrors SetCardMulti(const ConnTable& conns, const Records<VL2UserCard>& records) = 0;
  virtual util::err::Status SetFace(const Conn& conn, std::uint32_t deviceID, const Records<VL2UserFace>& records) = 0;
  virtual util::err::Status SetFaceEx(const Conn& conn, std::uint32_t deviceID,
                                      const Records<VL2UserFaceEx>& records) = 0;
  virtual DeviceErrors SetFaceExMulti(const ConnTable& conns, const Records<VL2UserFaceEx>& records) = 0;
  virtual DeviceErrors SetFaceMulti(const ConnTable& conns, const Records<VL2UserFace>& records) = 0;
  virtual util::err::Status SetFinger(const Conn& conn, std::uint32_t deviceID,
                                      const Records<VL2UserFinger>& records) = 0;
  virtual DeviceErrors SetFingerMulti(const ConnTable& conns, const Records<VL2UserFinger>& records) = 0;
  virtual util::err::Status SetJobCode(const Conn& conn, std::uint32_t deviceID,
                                       const Records<VL2UserJobCode>& records) = 0;
  virtual DeviceErrors SetJobCodeMulti(const ConnTable& conns, const Records<VL2UserJobCode>& records) = 0;
};

class DefaultUserExtHandler final : public UserExtHandler {
 public:
  explicit DefaultUserExtHandler(UserHandler& handler) : handler_(handler) {}

  util::err::Result<Records<VL2UserAccessGroup>> GetAccessGroup(const Conn& conn, std::uint32_t deviceID,
                                                                 const UserIDs& userIDs) override;
  util::err::Result<Records<VL2UserCard>> GetCard(const Conn& conn, std::uint32_t deviceID,
                                                   const UserIDs& userIDs) override;
  util::err::Result<Records<VL2UserFace>> GetFace(const Conn& conn, std::uint32_t deviceID,
                                                   const UserIDs& userIDs) override;
  util::err::Result<Records<VL2UserFaceEx>> GetFaceEx(const Conn& conn, std::uint32_t deviceID,
                                                       const UserIDs& userIDs) override;
  util::err::Result<Records<VL2UserFinger>> GetFinger(const Conn& conn, std::uint32_t deviceID,
                                                       const UserIDs& userIDs) override;
  util::err::Result<Records<VL2UserJobCode>> GetJobCode(const Conn& conn, std::uint32_t deviceID,
                                                         const UserIDs& userIDs) override;

  util::err::Status SetAccessGroup(const Conn& conn, std::uint32_t deviceID,
                                   const Records<VL2UserAccessGroup>& records) override;
  DeviceErrors SetAccessGroupMulti(const ConnTable& conns, const Records<VL2UserAccessGroup>& records) override;
  util::err::Status SetCard(const Conn& conn, std::uint32_t deviceID, const Records<VL2UserCard>& records) override;
  DeviceErrors SetCardMulti(const ConnTable& conns, const Records<VL2UserCard>& records) override;
  util::err::Status SetFace(const Conn& conn, std::uint32_t deviceID, const Records<VL2UserFace>& records) override;
  util::err::Status SetFaceEx(const Conn& conn, std::uint32_t deviceID,
                              const Records<VL2UserFaceEx>& records) override;
  DeviceErrors SetFaceExMulti(const ConnTable& conns, const Records<VL2UserFaceEx>& records) override;
  DeviceErrors SetFaceMulti(const ConnTable& conns, const Records<VL2UserFace>& records) override;
  util::err::Status SetFinger(const Conn& conn, std::uint32_t deviceID, const Records<VL2UserFinger>& records) override;
  DeviceErrors SetFingerMulti(const ConnTable& conns, const Records<VL2UserFinger>& records) override;
  util::err::Status SetJobCode(const Conn& conn, std::uint32_t deviceID,
                               const Records<VL2UserJobCode>& records) override;
  DeviceErrors SetJobCodeMulti(const ConnTable& conns, const Records<VL2UserJobCode>& records) override;

 private:
  template <typename R>
  util::err::Result<Records<R>> Get(const Conn& conn, std::uint32_t deviceID, const UserIDs& userIDs);
  template <typename R>
  util::err::Status Set(const Conn& conn, std::uint32_t deviceID, const Records<R>& records);
  template <typename R>
  DeviceErrors SetMulti(const ConnTable& conns, const Records<R>& records);

  UserHandler& handler_;
};

// The process-wide handler, over the process-wide user handler.
UserExtHandler& GetUserExtHandler();

}  // namespace relvane::proto::command::user::ext
