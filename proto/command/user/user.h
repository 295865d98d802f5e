#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/command/exchange/exchange.h"
#include "proto/command/multi/multi.h"
#include "proto/command/user/data/user.h"
#include "proto/err/err.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/packet/packet.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"

// The user commands of a device: list its users, read chosen sections of
// chosen users, enrol and update users, delete users by id or all of them,
// and read the device's user statistic; enrol, update and the deletes also
// on many devices at once.
namespace relvane::proto::command::user {

using Conn = socket::connection::ConnPtr;
using ConnTable = multi::ConnMap;
using DeviceErrors = std::vector<err::DeviceError>;
using UserIDs = std::vector<std::string>;
using Users = std::vector<data::VL2UserInfo>;

// The statistic and update commands have no name in the command table.
inline constexpr packet::cmd::Command kGetUserStatistic = static_cast<packet::cmd::Command>(0x303);
inline constexpr packet::cmd::Command kUpdateUser = static_cast<packet::cmd::Command>(0x304);

class UserHandler {
 public:
  virtual ~UserHandler() = default;

  // The exchange's error as it is.
  virtual util::err::Status DeleteAllUser(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual DeviceErrors DeleteAllUserMulti(const ConnTable& conns) = 0;
  virtual util::err::Status DeleteUser(const Conn& conn, std::uint32_t deviceID, const UserIDs& userIDs) = 0;
  virtual DeviceErrors DeleteUserMulti(const ConnTable& conns, const UserIDs& userIDs) = 0;
  // `payload` is what ConvertUserToBuf made of `count` users; every device
  // gets the same bytes.
  virtual util::err::Status EnrollUser(const Conn& conn, std::uint32_t deviceID, std::uint32_t count,
                                       const packet::Payload& payload, bool overwrite) = 0;
  virtual DeviceErrors EnrollUserMulti(const ConnTable& conns, std::uint32_t count, const packet::Payload& payload,
                                       bool overwrite) = 0;
  // "Cannot get user info: ...", "Invalid main header: ...", "Invalid user info: ...".
  virtual util::err::Result<Users> GetUserInfo(const Conn& conn, std::uint32_t deviceID, const UserIDs& userIDs,
                                               std::uint32_t infoMask) = 0;
  // GetUserInfo with every section.
  virtual util::err::Result<Users> GetUserInfoAll(const Conn& conn, std::uint32_t deviceID,
                                                  const UserIDs& userIDs) = 0;
  // The users with every section, each frame as the device sent it, for a
  // write that sends back what it does not change: the texts of GetUserInfo.
  virtual util::err::Result<std::vector<data::UserFrame>> GetUserFrames(const Conn& conn, std::uint32_t deviceID,
                                                                        const UserIDs& userIDs) = 0;
  // "Cannot get user list: ...", "Invalid user list data: ...".
  virtual util::err::Result<std::vector<data::VL2UserHdr>> GetUserList(const Conn& conn, std::uint32_t deviceID) = 0;
  // "Cannot get user statistic: ...", "Cannot parse user statistic: ...".
  virtual util::err::Result<data::VL2UserStatistic> GetUserStatistic(const Conn& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Status UpdateUser(const Conn& conn, std::uint32_t deviceID, std::uint32_t count,
                                       const packet::Payload& payload) = 0;
  virtual DeviceErrors UpdateUserMulti(const ConnTable& conns, std::uint32_t count,
                                       const packet::Payload& payload) = 0;
};

// The users one after the other, each as its main header and its sections:
// the count and the payload of an enrolment or update.
std::pair<std::uint32_t, packet::Payload> ConvertUserToBuf(const Users& users);
// One user more of such a payload, for a caller that builds the records one
// at a time.
void AppendUserToBuf(util::conv::ByteWriter& out, const data::VL2UserInfo& user);

// A user id as the device's 32-byte id field holds it: exactly the bytes the
// caller gave, white space included, for an id is a key and a key is never
// turned into another one ("u1 " and "u1" are two users). An id that the
// field cannot hold whole would name another user, and an empty or blank one
// none: "User ID is too long <id>: <bytes> > 32", "User ID holds a zero byte:
// <id>", "User ID is empty", "User ID is only white space: "<id>"". The
// result is `id` itself; ids are sent, matched and compared in this form.
util::err::Result<std::string_view> DeviceUserID(std::string_view id);
// The id field of an id that passed DeviceUserID (empty for one that did not).
data::VL2_USER_ID HeldUserID(std::string_view id);
// Reading, deleting and clearing refuse a list with such an id and send
// nothing.
util::err::Status CheckUserIDs(const UserIDs& ids);

// The request packets, built as the device expects them.
namespace request {
packet::SimplePacket DeleteAllUser(std::uint32_t deviceID);
packet::SimplePacket DeleteUser(std::uint32_t deviceID, const UserIDs& userIDs);
packet::SimplePacket EnrollUser(std::uint32_t deviceID, std::uint32_t count, const packet::Payload& payload,
                                bool overwrite);
packet::SimplePacket UpdateUser(std::uint32_t deviceID, std::uint32_t count, const packet::Payload& payload);
packet::SimplePacket GetUserInfo(std::uint32_t deviceID, const UserIDs& userIDs, std::uint32_t infoMask);
packet::SimplePacket GetUserList(std::uint32_t deviceID);
packet::SimplePacket GetUserStatistic(std::uint32_t deviceID);
}  // namespace request

// The reply decoders over the joined reply payload: user frames one after
// the other (a frame may straddle reply packets), list entries of 64 bytes,
// the statistic from the start (bytes after it ignored).
util::err::Result<Users> DecodeUserInfo(util::conv::ByteSpan payload);
// The same frames kept as the device sent them (UserFrame): "Invalid main
// header: ...", "Invalid user info: ...".
util::err::Result<std::vector<data::UserFrame>> DecodeUserFrames(util::conv::ByteSpan payload);
util::err::Result<std::vector<data::VL2UserHdr>> DecodeUserList(util::conv::ByteSpan payload);
util::err::Result<data::VL2UserStatistic> DecodeUserStatistic(util::conv::ByteSpan payload);

class DefaultUserHandler final : public UserHandler {
 public:
  explicit DefaultUserHandler(exchange::AsyncCmdHandler& asyncHandler) : asyncHandler_(asyncHandler) {}

  util::err::Status DeleteAllUser(const Conn& conn, std::uint32_t deviceID) override;
  DeviceErrors DeleteAllUserMulti(const ConnTable& conns) override;
  util::err::Status DeleteUser(const Conn& conn, std::uint32_t deviceID, const UserIDs& userIDs) override;
  DeviceErrors DeleteUserMulti(const ConnTable& conns, const UserIDs& userIDs) override;
  util::err::Status EnrollUser(const Conn& conn, std::uint32_t deviceID, std::uint32_t count,
                               const packet::Payload& payload, bool overwrite) override;
  DeviceErrors EnrollUserMulti(const ConnTable& conns, std::uint32_t count, const packet::Payload& payload,
                               bool overwrite) override;
  util::err::Result<Users> GetUserInfo(const Conn& conn, std::uint32_t deviceID, const UserIDs& userIDs,
                                       std::uint32_t infoMask) override;
  util::err::Result<Users> GetUserInfoAll(const Conn& conn, std::uint32_t deviceID, const UserIDs& userIDs) override;
  util::err::Result<std::vector<data::UserFrame>> GetUserFrames(const Conn& conn, std::uint32_t deviceID,
                                                                const UserIDs& userIDs) override;
  util::err::Result<std::vector<data::VL2UserHdr>> GetUserList(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Result<data::VL2UserStatistic> GetUserStatistic(const Conn& conn, std::uint32_t deviceID) override;
  util::err::Status UpdateUser(const Conn& conn, std::uint32_t deviceID, std::uint32_t count,
                               const packet::Payload& payload) override;
  DeviceErrors UpdateUserMulti(const ConnTable& conns, std::uint32_t count, const packet::Payload& payload) override;

 private:
  exchange::AsyncCmdHandler& asyncHandler_;
};

// The process-wide handler, wired to the process-wide exchange.
UserHandler& GetUserHandler();

}  // namespace relvane::proto::command::user
