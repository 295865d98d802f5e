#include "gateway/service/user/impl/user.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "gateway/service/checked.h"
#include "gateway/service/convert/job_code.h"
#include "gateway/service/convert/user.h"
#include "gateway/service/invalid.h"
#include "gateway/service/user/impl/convert.h"
#include "util/conv/quote.h"
#include "util/crypto/crypto.h"
#include "util/log/log.h"

namespace relvane::gateway::service::user::impl {

namespace {

using proto::command::user::UserHandler;
using proto::command::user::UserIDs;
using proto::command::user::DeviceErrors;
using proto::command::user::Users;
using proto::command::user::ext::UserExtHandler;
using Conn = DeviceCall::Conn;
using ConnTable = DeviceCall::ConnTable;
using Capabilities = proto::command::maintenance::data::VL2DeviceCapabilities;

// The ids of a read or delete: each one names one user, so one that its
// 32-byte field cannot hold whole refuses the request.
std::expected<UserIDs, grpc::Status> IDsOf(const Repeated<std::string>& ids) {
  UserIDs out(ids.begin(), ids.end());
  if (auto st = proto::command::user::CheckUserIDs(out); !st) return std::unexpected(Invalid(st.error()));
  return out;
}
std::vector<std::uint32_t> DevicesOf(const google::protobuf::RepeatedField<std::uint32_t>& ids) {
  return DeviceIDs(ids);
}

// The users of a request as the payload for one kind of device, converted
// one at a time so that no more than one user's records (a face record is
// over 100 KB) exist at once besides the payload: with extended faces the
// face count is that of the extended records (the plain ones stay in the
// record); otherwise that of the plain ones, and neither extended faces nor
// the extended setting go out. The users passed validateUser, which runs
// every check of the conversion.
util::err::Result<std::pair<std::uint32_t, proto::packet::Payload>> ForDevice(
    const Repeated<qnex::user::UserInfo>& users, bool faceEx) {
  util::conv::ByteWriter out;
  for (const auto& u : users) {
    auto r = convert::convertToVL2Info(u);
    if (!r) return util::err::Fail(r.error());
    Checked in;
    if (faceEx) {
      in.Set(r->Hdr.NumOfFace, "faces", r->FaceExData.size());
    } else {
      in.Set(r->Hdr.NumOfFace, "faces", r->FaceData.size());
      r->SettingEx.reset();
      r->FaceExData.clear();
    }
    if (auto st = in.Status(); !st) return util::err::Fail(st.error());
    proto::command::user::AppendUserToBuf(out, *r);
  }
  auto count = Narrow<std::uint32_t>("users", users.size());
  if (!count) return util::err::Fail(count.error());
  return std::pair{*count, proto::packet::Payload(out.Take())};
}

// Each user, and the list: two different users of one id (ids compared
// exactly, as the device compares them) would leave one of them unwritten.
util::err::Status ValidateUsers(const Repeated<qnex::user::UserInfo>& users) {
  for (const auto& u : users) {
    if (auto st = convert::validateUser(u); !st) return st;
  }
  return NamedOnce(
      "User ID", users, [](const qnex::user::UserInfo& u) -> const std::string& { return u.hdr().id(); },
      [](const auto& a, const auto& b) { return google::protobuf::util::MessageDifferencer::Equals(a, b); });
}

// The user ids of a face list, checked before any device is looked up.
util::err::Status CheckFaceUsers(const Repeated<qnex::user::UserFace>& faces) {
  UserIDs ids;
  for (const auto& f : faces) ids.push_back(f.userid());
  return proto::command::user::CheckUserIDs(ids);
}

DeviceErrors AllFail(const ConnTable& conns, const util::err::Error& e) {
  DeviceErrors out;
  for (const auto& [id, conn] : conns) out.push_back({id, e});
  return out;
}

std::string StringOf(const util::crypto::Digest& d) { return std::string(d.begin(), d.end()); }

// A setter's failure on one device: a user the device does not hold is
// NotFound, anything else the device's error.
grpc::Status SetterStatus(const util::err::Error& e) {
  if (proto::command::user::ext::IsUserNotFound(e)) return grpc::Status(grpc::StatusCode::NOT_FOUND, e.Text());
  return DeviceCall::Internal(e);
}

// The entries of a setter's failed devices: code 5 for a user the device
// does not hold, 13 for the rest.
void AddSetterErrors(ErrorResponses* entries, const DeviceCall::DeviceErrors& errors) {
  for (const auto& e : errors) {
    auto* entry = entries->Add();
    entry->set_deviceid(e.DeviceID);
    const auto code = proto::command::user::ext::IsUserNotFound(e.Error) ? grpc::StatusCode::NOT_FOUND
                                                                        : grpc::StatusCode::INTERNAL;
    entry->set_code(std::to_underlying(code));
    entry->set_msg(e.Error.Text());
  }
}

void AddInvalid(ErrorResponses* entries, std::uint32_t deviceID, const std::string& text) {
  auto* entry = entries->Add();
  entry->set_deviceid(deviceID);
  entry->set_code(std::to_underlying(grpc::StatusCode::INVALID_ARGUMENT));
  entry->set_msg(text);
}

// The first user of a face request without a face of the kind in
// `records`: that user's faces cannot go to a device of that kind.
template <typename Records>
const std::string* UserWithoutKind(const Repeated<qnex::user::UserFace>& faces, const Records& records) {
  for (const auto& f : faces) {
    const bool has =
        std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.UserID == f.userid(); });
    if (!has) return &f.userid();
  }
  return nullptr;
}

std::string NoFaceOfKind(const std::string& userID, bool faceEx) {
  return fmt::format("User {} has no {} for this device", util::conv::Quote(userID),
                     faceEx ? "extended face" : "plain face");
}

}  // namespace

UserImpl& GetUserImpl() {
  static DefaultUserImpl instance(proto::device::GetManager(), proto::command::user::GetUserHandler(),
                                  proto::command::user::ext::GetUserExtHandler(), GetRecordLocks());
  return instance;
}

// ---------------------------------------------------------------- reading users

grpc::Status DefaultUserImpl::GetList(const qnex::user::GetListRequest& req, qnex::user::GetListResponse* resp) {
  auto hdrs = devices.Get(req.deviceid(), cmdHandler, &UserHandler::GetUserList);
  if (!hdrs) return hdrs.error();
  for (const auto& h : *hdrs) *resp->add_hdrs() = convert::convertFromVL2Hdr(h);
  return grpc::Status::OK;
}

grpc::Status DefaultUserImpl::Get(const qnex::user::GetRequest& req, qnex::user::GetResponse* resp) {
  auto ids = IDsOf(req.userids());
  if (!ids) return ids.error();
  auto users = devices.Get(req.deviceid(), cmdHandler, &UserHandler::GetUserInfoAll, *ids);
  if (!users) return users.error();
  for (const auto& u : *users) *resp->add_users() = convert::convertFromVL2Info(u);
  return grpc::Status::OK;
}

grpc::Status DefaultUserImpl::GetPartial(const qnex::user::GetPartialRequest& req,
                                         qnex::user::GetPartialResponse* resp) {
  auto ids = IDsOf(req.userids());
  if (!ids) return ids.error();
  auto users = devices.Get(req.deviceid(), cmdHandler, &UserHandler::GetUserInfo, *ids, req.infomask());
  if (!users) return users.error();
  for (const auto& u : *users) *resp->add_users() = convert::convertFromVL2Info(u);
  return grpc::Status::OK;
}

grpc::Status DefaultUserImpl::GetStatistic(const qnex::user::GetStatisticRequest& req,
                                           qnex::user::GetStatisticResponse* resp) {
  auto s = devices.Get(req.deviceid(), cmdHandler, &UserHandler::GetUserStatistic);
  if (!s) return s.error();
  auto* out = resp->mutable_userstatistic();
  out->set_numofusers(s->NumUsers);
  out->set_numofcards(s->NumCards);
  out->set_numoffingerprints(s->NumFingerprints);
  out->set_numoffaces(s->NumFaces);
  out->set_numofnames(s->NumNames);
  out->set_numofimages(s->NumImages);
  out->set_numofphrases(s->NumPhrases);
  return grpc::Status::OK;
}

// ---------------------------------------------------------------- enrol, update, delete

// The users are checked first (cheap: no record is built), then the device
// looked up, and only then the records built, one user at a time.
// The device is looked up once: its capability question and the write go
// to that one link.
grpc::Status DefaultUserImpl::Enroll(const qnex::user::EnrollRequest& req, qnex::user::EnrollResponse*) {
  if (auto st = ValidateUsers(req.users()); !st) return Invalid(st.error());
  const auto id = req.deviceid();
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  auto faceEx = devices.Supports(*conn, id, &Capabilities::FaceExSupported);
  if (!faceEx) return faceEx.error();
  auto buf = ForDevice(req.users(), *faceEx);
  if (!buf) return Invalid(buf.error());
  auto held = locks.Lock(id, RecordKind::kUser);
  if (!held) return LockFailed(held.error());
  return DeviceCall::StatusOf(cmdHandler.EnrollUser(*conn, id, buf->first, buf->second, req.overwrite()));
}

grpc::Status DefaultUserImpl::Update(const qnex::user::UpdateRequest& req, qnex::user::UpdateResponse*) {
  if (auto st = ValidateUsers(req.users()); !st) return Invalid(st.error());
  const auto id = req.deviceid();
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  auto faceEx = devices.Supports(*conn, id, &Capabilities::FaceExSupported);
  if (!faceEx) return faceEx.error();
  auto buf = ForDevice(req.users(), *faceEx);
  if (!buf) return Invalid(buf.error());
  auto held = locks.Lock(id, RecordKind::kUser);
  if (!held) return LockFailed(held.error());
  return DeviceCall::StatusOf(cmdHandler.UpdateUser(*conn, id, buf->first, buf->second));
}

void DefaultUserImpl::EnrollMultiInt(const ConnTable& conns, const UserList& users, bool faceEx, bool overwrite,
                                     ErrorResponses* entries) {
  auto buf = ForDevice(users, faceEx);
  GetDeviceErrors(entries, buf ? cmdHandler.EnrollUserMulti(conns, buf->first, buf->second, overwrite)
                               : AllFail(conns, buf.error()));
}

void DefaultUserImpl::UpdateMultiInt(const ConnTable& conns, const UserList& users, bool faceEx,
                                     ErrorResponses* entries) {
  auto buf = ForDevice(users, faceEx);
  GetDeviceErrors(entries, buf ? cmdHandler.UpdateUserMulti(conns, buf->first, buf->second)
                               : AllFail(conns, buf.error()));
}

// Devices of types that take extended faces get them; all others, those
// without a connection among them, the plain records. The devices are looked
// up once: each group's records go to the links its type was read from.
// Every group answers for its own devices, so there is no "No device found".
// A group without a connected device builds no records.
template <typename Req, typename Resp, typename Send>
static grpc::Status ByDeviceType(const DeviceCall& devices, RecordLocks& locks, const Req& req, Resp* resp,
                                 Send&& send) {
  const auto ids = DevicesOf(req.deviceids());
  if (ids.empty()) return grpc::Status::OK;
  if (auto st = ValidateUsers(req.users()); !st) return Invalid(st.error());
  auto split = devices.SplitR8(ids);
  LockEach writes(locks, {RecordKind::kUser});
  if (!split.yes.empty()) send(split.yes, true);
  AddNotFound(resp->mutable_deviceerrors(), split.missing);
  if (!split.no.empty()) send(split.no, false);
  return MakeMultiError(ids.size(), resp->deviceerrors());
}

grpc::Status DefaultUserImpl::EnrollMulti(const qnex::user::EnrollMultiRequest& req,
                                          qnex::user::EnrollMultiResponse* resp) {
  return ByDeviceType(devices, locks, req, resp, [&](const ConnTable& conns, bool faceEx) {
    EnrollMultiInt(conns, req.users(), faceEx, req.overwrite(), resp->mutable_deviceerrors());
  });
}

grpc::Status DefaultUserImpl::UpdateMulti(const qnex::user::UpdateMultiRequest& req,
                                          qnex::user::UpdateMultiResponse* resp) {
  return ByDeviceType(devices, locks, req, resp, [&](const ConnTable& conns, bool faceEx) {
    UpdateMultiInt(conns, req.users(), faceEx, resp->mutable_deviceerrors());
  });
}

grpc::Status DefaultUserImpl::Delete(const qnex::user::DeleteRequest& req, qnex::user::DeleteResponse*) {
  auto ids = IDsOf(req.userids());
  if (!ids) return ids.error();
  auto held = locks.Lock(req.deviceid(), RecordKind::kUser);
  if (!held) return LockFailed(held.error());
  return devices.Run(req.deviceid(), cmdHandler, &UserHandler::DeleteUser, *ids);
}

grpc::Status DefaultUserImpl::DeleteMulti(const qnex::user::DeleteMultiRequest& req,
                                          qnex::user::DeleteMultiResponse* resp) {
  auto ids = IDsOf(req.userids());
  if (!ids) return ids.error();
  LockEach writes(locks, {RecordKind::kUser});
  return devices.Multi(req, resp, cmdHandler, &UserHandler::DeleteUserMulti, *ids);
}

grpc::Status DefaultUserImpl::DeleteAll(const qnex::user::DeleteAllRequest& req, qnex::user::DeleteAllResponse*) {
  auto held = locks.Lock(req.deviceid(), RecordKind::kUser);
  if (!held) return LockFailed(held.error());
  return devices.Run(req.deviceid(), cmdHandler, &UserHandler::DeleteAllUser);
}

grpc::Status DefaultUserImpl::DeleteAllMulti(const qnex::user::DeleteAllMultiRequest& req,
                                             qnex::user::DeleteAllMultiResponse* resp) {
  LockEach writes(locks, {RecordKind::kUser});
  return devices.Multi(req, resp, cmdHandler, &UserHandler::DeleteAllUserMulti);
}

// ---------------------------------------------------------------- one part of users

grpc::Status DefaultUserImpl::GetCard(const qnex::user::GetCardRequest& req, qnex::user::GetCardResponse* resp) {
  auto ids = IDsOf(req.userids());
  if (!ids) return ids.error();
  auto records = devices.Get(req.deviceid(), extCmdHandler, &UserExtHandler::GetCard, *ids);
  if (!records) return records.error();
  convertToUserCards(*records, resp->mutable_usercards());
  return grpc::Status::OK;
}

grpc::Status DefaultUserImpl::GetFinger(const qnex::user::GetFingerRequest& req,
                                        qnex::user::GetFingerResponse* resp) {
  auto ids = IDsOf(req.userids());
  if (!ids) return ids.error();
  auto records = devices.Get(req.deviceid(), extCmdHandler, &UserExtHandler::GetFinger, *ids);
  if (!records) return records.error();
  convertToUserFingers(*records, resp->mutable_userfingers());
  return grpc::Status::OK;
}

grpc::Status DefaultUserImpl::GetFace(const qnex::user::GetFaceRequest& req, qnex::user::GetFaceResponse* resp) {
  const auto id = req.deviceid();
  auto ids = IDsOf(req.userids());
  if (!ids) return ids.error();
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  auto faceEx = devices.Supports(*conn, id, &Capabilities::FaceExSupported);
  if (!faceEx) return faceEx.error();
  if (*faceEx) {
    auto records = extCmdHandler.GetFaceEx(*conn, id, *ids);
    if (!records) return DeviceCall::Internal(records.error());
    convertToUserFaces({}, *records, resp->mutable_userfaces());
  } else {
    auto records = extCmdHandler.GetFace(*conn, id, *ids);
    if (!records) return DeviceCall::Internal(records.error());
    convertToUserFaces(*records, {}, resp->mutable_userfaces());
  }
  return grpc::Status::OK;
}

grpc::Status DefaultUserImpl::GetAccessGroup(const qnex::user::GetAccessGroupRequest& req,
                                             qnex::user::GetAccessGroupResponse* resp) {
  auto ids = IDsOf(req.userids());
  if (!ids) return ids.error();
  auto records = devices.Get(req.deviceid(), extCmdHandler, &UserExtHandler::GetAccessGroup, *ids);
  if (!records) return records.error();
  for (const auto& r : *records) {
    auto* g = resp->add_useraccessgroups();
    g->set_userid(r.UserID);
    g->mutable_accessgroupids()->Add(r.AccessGroupIDs.begin(), r.AccessGroupIDs.end());
  }
  return grpc::Status::OK;
}

grpc::Status DefaultUserImpl::GetJobCode(const qnex::user::GetJobCodeRequest& req,
                                         qnex::user::GetJobCodeResponse* resp) {
  auto ids = IDsOf(req.userids());
  if (!ids) return ids.error();
  auto records = devices.Get(req.deviceid(), extCmdHandler, &UserExtHandler::GetJobCode, *ids);
  if (!records) return records.error();
  for (const auto& r : *records) {
    auto* j = resp->add_userjobcodes();
    j->set_userid(r.UserID);
    convert::convertToJobCodes(r.JobData ? &*r.JobData : nullptr, j->mutable_jobcodes());
  }
  return grpc::Status::OK;
}

// A setter on one device, under that device's user lock; on many, each
// device's read and write under that device's own.
#define RELVANE_USER_SETTER(Name, list, validate, convert)                                                 \
  grpc::Status DefaultUserImpl::Set##Name(const qnex::user::Set##Name##Request& req,                         \
                                          qnex::user::Set##Name##Response*) {                               \
    if (auto st = validate(req.list()); !st) return Invalid(st.error());                                       \
    auto records = convert(req.list());                                                                        \
    if (!records) return Invalid(records.error());                                                             \
    auto held = locks.Lock(req.deviceid(), RecordKind::kUser);                                                 \
    if (!held) return LockFailed(held.error());                                                                \
    return RunSetter(req.deviceid(), [&](const Conn& conn) {                                                   \
      return extCmdHandler.Set##Name(conn, req.deviceid(), *records);                                          \
    });                                                                                                        \
  }                                                                                                            \
  grpc::Status DefaultUserImpl::Set##Name##Multi(const qnex::user::Set##Name##MultiRequest& req,               \
                                                 qnex::user::Set##Name##MultiResponse* resp) {                 \
    if (auto st = validate(req.list()); !st) return Invalid(st.error());                                       \
    auto records = convert(req.list());                                                                        \
    if (!records) return Invalid(records.error());                                                             \
    const auto ids = DevicesOf(req.deviceids());                                                               \
    LockEach writes(locks, {RecordKind::kUser});                                                               \
    return RunSetterMulti(ids, resp->mutable_deviceerrors(), [&](const ConnTable& conns) {                     \
      return extCmdHandler.Set##Name##Multi(conns, *records);                                                  \
    });                                                                                                        \
  }

RELVANE_USER_SETTER(Card, usercards, validateCards, convertToVL2UserCards)
RELVANE_USER_SETTER(Finger, userfingers, validateFingers, convertToVL2UserFingers)
RELVANE_USER_SETTER(AccessGroup, useraccessgroups, validateAccessGroups, convertToVL2UserAccessGroups)
RELVANE_USER_SETTER(JobCode, userjobcodes, validateJobCodes, convertToVL2UserJobCodes)

#undef RELVANE_USER_SETTER

grpc::Status DefaultUserImpl::RunSetter(std::uint32_t deviceID,
                                        const std::function<util::err::Status(const Conn&)>& command) {
  auto conn = devices.Lookup(deviceID);
  if (!conn) return conn.error();
  if (auto st = command(*conn); !st) return SetterStatus(st.error());
  return grpc::Status::OK;
}

// The standard multi-device sequence, with the setters' entry codes.
grpc::Status DefaultUserImpl::RunSetterMulti(const std::vector<std::uint32_t>& ids, ErrorResponses* entries,
                                             const std::function<DeviceErrors(const ConnTable&)>& command) {
  auto [conns, missing] = devMgr.GetConns(ids);
  if (conns.empty()) {
    AddNotFound(entries, ids);
    return NoDeviceFound();
  }
  AddNotFound(entries, DeviceIDs(missing));
  AddSetterErrors(entries, command(conns));
  return MakeMultiError(ids.size(), *entries);
}

// Only the kind of faces the device takes goes out. A user of the request
// without a face of that kind is refused for the device: the device would
// otherwise be told of a change it never received.
grpc::Status DefaultUserImpl::SetFace(const qnex::user::SetFaceRequest& req, qnex::user::SetFaceResponse*) {
  if (auto st = validateFaces(req.userfaces()); !st) return Invalid(st.error());
  if (auto st = CheckFaceUsers(req.userfaces()); !st) return Invalid(st.error());
  const auto id = req.deviceid();
  auto held = locks.Lock(id, RecordKind::kUser);
  if (!held) return LockFailed(held.error());
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  auto records = convertToVL2UserFaces(req.userfaces());
  if (!records) return Invalid(records.error());
  auto& [plain, extended] = *records;
  auto supported = devices.Supports(*conn, id, &Capabilities::FaceExSupported);
  if (!supported) return supported.error();
  const bool faceEx = *supported;
  const std::string* without =
      faceEx ? UserWithoutKind(req.userfaces(), extended) : UserWithoutKind(req.userfaces(), plain);
  if (without) return DeviceCall::InvalidArgument(util::err::Error(NoFaceOfKind(*without, faceEx)));
  auto st = faceEx ? extCmdHandler.SetFaceEx(*conn, id, extended) : extCmdHandler.SetFace(*conn, id, plain);
  if (!st) return SetterStatus(st.error());
  return grpc::Status::OK;
}

// Devices by type, each group with the kind of faces it takes; a connected
// device of a group for which the request lacks a user's faces gets an
// InvalidArgument entry and no command, an unconnected one "Not found".
grpc::Status DefaultUserImpl::SetFaceMulti(const qnex::user::SetFaceMultiRequest& req,
                                           qnex::user::SetFaceMultiResponse* resp) {
  if (auto st = validateFaces(req.userfaces()); !st) return Invalid(st.error());
  if (auto st = CheckFaceUsers(req.userfaces()); !st) return Invalid(st.error());
  auto records = convertToVL2UserFaces(req.userfaces());
  if (!records) return Invalid(records.error());
  auto& [plain, extended] = *records;
  const auto ids = DevicesOf(req.deviceids());
  auto split = devices.SplitR8(ids);
  LockEach writes(locks, {RecordKind::kUser});
  auto* entries = resp->mutable_deviceerrors();
  auto group = [&](const ConnTable& conns, bool faceEx, const std::string* without,
                   const std::function<DeviceErrors(const ConnTable&)>& send) {
    if (conns.empty()) return;
    if (without) {
      const std::string text = NoFaceOfKind(*without, faceEx);
      util::log::Error(text);
      for (const auto& [deviceID, conn] : conns) AddInvalid(entries, deviceID, text);
      return;
    }
    AddSetterErrors(entries, send(conns));
  };
  group(split.yes, true, UserWithoutKind(req.userfaces(), extended),
        [&](const ConnTable& conns) { return extCmdHandler.SetFaceExMulti(conns, extended); });
  AddNotFound(entries, split.missing);
  group(split.no, false, UserWithoutKind(req.userfaces(), plain),
        [&](const ConnTable& conns) { return extCmdHandler.SetFaceMulti(conns, plain); });
  return MakeMultiError(ids.size(), *entries);
}

// ---------------------------------------------------------------- PIN hashes

grpc::Status DefaultUserImpl::GetPINHash(const qnex::user::GetPINHashRequest& req,
                                         qnex::user::GetPINHashResponse* resp) {
  const auto& pin = req.pin();
  auto digest = util::crypto::GetVelorinCrypto().GetHash(
      util::conv::ByteSpan(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()));
  resp->set_hashval(StringOf(digest));
  return grpc::Status::OK;
}

grpc::Status DefaultUserImpl::GetPINHashWithKey(const qnex::user::GetPINHashWithKeyRequest& req,
                                                qnex::user::GetPINHashResponse* resp) {
  const auto& pin = req.pin();
  const auto& key = req.hashkey();
  auto digest = util::crypto::GetVelorinCrypto().GetHashWithKey(
      util::conv::ByteSpan(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()),
      util::conv::ByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  resp->set_hashval(StringOf(digest));
  return grpc::Status::OK;
}

}  // namespace relvane::gateway::service::user::impl
