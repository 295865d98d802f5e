#include "gateway/service/user/impl/user.h"

#include <string>

#include "gateway/service/invalid.h"
#include "gateway/service/tna/impl/job_code.h"
#include "gateway/service/user/impl/convert.h"
#include "util/crypto/crypto.h"

namespace relvane::gateway::service::user::impl {

namespace {

using proto::command::user::UserHandler;
using proto::command::user::UserIDs;
using proto::command::user::Users;
using proto::command::user::ext::UserExtHandler;
using Conn = DeviceCall::Conn;
using ConnTable = DeviceCall::ConnTable;

UserIDs IDsOf(const Repeated<std::string>& ids) { return UserIDs(ids.begin(), ids.end()); }
std::vector<std::uint32_t> DevicesOf(const google::protobuf::RepeatedField<std::uint32_t>& ids) {
  return DeviceIDs(ids);
}

// The users of a request as records for one kind of device: with extended
// faces the face count is that of the extended records (the plain ones stay
// in the record); otherwise that of the plain ones, and neither extended
// faces nor the extended setting go out.
Users ForDevice(const Repeated<qnex::user::UserInfo>& users, bool faceEx) {
  Users out;
  out.reserve(users.size());
  for (const auto& u : users) {
    auto& r = out.emplace_back(convertToVL2Info(u));
    if (faceEx) {
      r.Hdr.NumOfFace = static_cast<std::uint8_t>(r.FaceExData.size());
    } else {
      r.Hdr.NumOfFace = static_cast<std::uint8_t>(r.FaceData.size());
      r.SettingEx.reset();
      r.FaceExData.clear();
    }
  }
  return out;
}

util::err::Status ValidateUsers(const Repeated<qnex::user::UserInfo>& users) {
  for (const auto& u : users) {
    if (auto st = validateUser(u); !st) return st;
  }
  return {};
}

std::string StringOf(const util::crypto::Digest& d) { return std::string(d.begin(), d.end()); }

}  // namespace

DefaultUserImpl& GetUserImpl() {
  static DefaultUserImpl instance(proto::device::GetManager(), proto::command::user::GetUserHandler(),
                                  proto::command::user::ext::GetUserExtHandler(), GetRecordLocks());
  return instance;
}

// ---------------------------------------------------------------- reading users

grpc::Status DefaultUserImpl::GetList(const qnex::user::GetListRequest& req, qnex::user::GetListResponse* resp) {
  auto hdrs = devices.Get(req.deviceid(), cmdHandler, &UserHandler::GetUserList);
  if (!hdrs) return hdrs.error();
  for (const auto& h : *hdrs) *resp->add_hdrs() = convertFromVL2Hdr(h);
  return grpc::Status::OK;
}

grpc::Status DefaultUserImpl::Get(const qnex::user::GetRequest& req, qnex::user::GetResponse* resp) {
  auto users = devices.Get(req.deviceid(), cmdHandler, &UserHandler::GetUserInfoAll, IDsOf(req.userids()));
  if (!users) return users.error();
  for (const auto& u : *users) *resp->add_users() = convertFromVL2Info(u);
  return grpc::Status::OK;
}

grpc::Status DefaultUserImpl::GetPartial(const qnex::user::GetPartialRequest& req,
                                         qnex::user::GetPartialResponse* resp) {
  auto users =
      devices.Get(req.deviceid(), cmdHandler, &UserHandler::GetUserInfo, IDsOf(req.userids()), req.infomask());
  if (!users) return users.error();
  for (const auto& u : *users) *resp->add_users() = convertFromVL2Info(u);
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

grpc::Status DefaultUserImpl::Enroll(const qnex::user::EnrollRequest& req, qnex::user::EnrollResponse*) {
  const bool faceEx = devMgr.IsFaceExSupported(req.deviceid());
  if (auto st = ValidateUsers(req.users()); !st) return Invalid(st.error());
  auto [count, payload] = proto::command::user::ConvertUserToBuf(ForDevice(req.users(), faceEx));
  return devices.Run(req.deviceid(), cmdHandler, &UserHandler::EnrollUser, count, payload, req.overwrite());
}

grpc::Status DefaultUserImpl::Update(const qnex::user::UpdateRequest& req, qnex::user::UpdateResponse*) {
  const bool faceEx = devMgr.IsFaceExSupported(req.deviceid());
  if (auto st = ValidateUsers(req.users()); !st) return Invalid(st.error());
  auto [count, payload] = proto::command::user::ConvertUserToBuf(ForDevice(req.users(), faceEx));
  return devices.Run(req.deviceid(), cmdHandler, &UserHandler::UpdateUser, count, payload);
}

void DefaultUserImpl::EnrollMultiInt(const std::vector<std::uint32_t>& ids, const Users& users, bool overwrite,
                                     ErrorResponses* entries) {
  devices.Group(ids, entries, [&](const ConnTable& conns) {
    auto [count, payload] = proto::command::user::ConvertUserToBuf(users);
    return cmdHandler.EnrollUserMulti(conns, count, payload, overwrite);
  });
}

void DefaultUserImpl::UpdateMultiInt(const std::vector<std::uint32_t>& ids, const Users& users,
                                     ErrorResponses* entries) {
  devices.Group(ids, entries, [&](const ConnTable& conns) {
    auto [count, payload] = proto::command::user::ConvertUserToBuf(users);
    return cmdHandler.UpdateUserMulti(conns, count, payload);
  });
}

// Devices of types that take extended faces get them; all others, those
// without a connection among them, the plain records. Every group answers
// for its own devices, so there is no "No device found".
template <typename Req, typename Resp, typename Send>
static grpc::Status ByDeviceType(proto::device::DeviceManager& devMgr, const Req& req, Resp* resp, Send&& send) {
  const auto ids = DevicesOf(req.deviceids());
  auto [exIds, plainIds] = devMgr.GetR8(ids);
  if (ids.empty()) return grpc::Status::OK;
  if (auto st = ValidateUsers(req.users()); !st) return Invalid(st.error());
  if (!exIds.empty()) send(exIds, ForDevice(req.users(), true));
  if (!plainIds.empty()) send(plainIds, ForDevice(req.users(), false));
  return MakeMultiError(ids.size(), resp->deviceerrors());
}

grpc::Status DefaultUserImpl::EnrollMulti(const qnex::user::EnrollMultiRequest& req,
                                          qnex::user::EnrollMultiResponse* resp) {
  return ByDeviceType(devMgr, req, resp, [&](const std::vector<std::uint32_t>& ids, const Users& users) {
    EnrollMultiInt(ids, users, req.overwrite(), resp->mutable_deviceerrors());
  });
}

grpc::Status DefaultUserImpl::UpdateMulti(const qnex::user::UpdateMultiRequest& req,
                                          qnex::user::UpdateMultiResponse* resp) {
  return ByDeviceType(devMgr, req, resp, [&](const std::vector<std::uint32_t>& ids, const Users& users) {
    UpdateMultiInt(ids, users, resp->mutable_deviceerrors());
  });
}

grpc::Status DefaultUserImpl::Delete(const qnex::user::DeleteRequest& req, qnex::user::DeleteResponse*) {
  return devices.Run(req.deviceid(), cmdHandler, &UserHandler::DeleteUser, IDsOf(req.userids()));
}

grpc::Status DefaultUserImpl::DeleteMulti(const qnex::user::DeleteMultiRequest& req,
                                          qnex::user::DeleteMultiResponse* resp) {
  return devices.Multi(req, resp, cmdHandler, &UserHandler::DeleteUserMulti, IDsOf(req.userids()));
}

grpc::Status DefaultUserImpl::DeleteAll(const qnex::user::DeleteAllRequest& req, qnex::user::DeleteAllResponse*) {
  return devices.Run(req.deviceid(), cmdHandler, &UserHandler::DeleteAllUser);
}

grpc::Status DefaultUserImpl::DeleteAllMulti(const qnex::user::DeleteAllMultiRequest& req,
                                             qnex::user::DeleteAllMultiResponse* resp) {
  return devices.Multi(req, resp, cmdHandler, &UserHandler::DeleteAllUserMulti);
}

// ---------------------------------------------------------------- one part of users

grpc::Status DefaultUserImpl::GetCard(const qnex::user::GetCardRequest& req, qnex::user::GetCardResponse* resp) {
  auto records = devices.Get(req.deviceid(), extCmdHandler, &UserExtHandler::GetCard, IDsOf(req.userids()));
  if (!records) return records.error();
  convertToUserCards(*records, resp->mutable_usercards());
  return grpc::Status::OK;
}

grpc::Status DefaultUserImpl::GetFinger(const qnex::user::GetFingerRequest& req,
                                        qnex::user::GetFingerResponse* resp) {
  auto records = devices.Get(req.deviceid(), extCmdHandler, &UserExtHandler::GetFinger, IDsOf(req.userids()));
  if (!records) return records.error();
  convertToUserFingers(*records, resp->mutable_userfingers());
  return grpc::Status::OK;
}

grpc::Status DefaultUserImpl::GetFace(const qnex::user::GetFaceRequest& req, qnex::user::GetFaceResponse* resp) {
  const auto id = req.deviceid();
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  if (devMgr.IsFaceExSupported(id)) {
    auto records = extCmdHandler.GetFaceEx(*conn, id, IDsOf(req.userids()));
    if (!records) return DeviceCall::Internal(records.error());
    convertToUserFaces({}, *records, resp->mutable_userfaces());
  } else {
    auto records = extCmdHandler.GetFace(*conn, id, IDsOf(req.userids()));
    if (!records) return DeviceCall::Internal(records.error());
    convertToUserFaces(*records, {}, resp->mutable_userfaces());
  }
  return grpc::Status::OK;
}

grpc::Status DefaultUserImpl::GetAccessGroup(const qnex::user::GetAccessGroupRequest& req,
                                             qnex::user::GetAccessGroupResponse* resp) {
  auto records = devices.Get(req.deviceid(), extCmdHandler, &UserExtHandler::GetAccessGroup, IDsOf(req.userids()));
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
  auto records = devices.Get(req.deviceid(), extCmdHandler, &UserExtHandler::GetJobCode, IDsOf(req.userids()));
  if (!records) return records.error();
  for (const auto& r : *records) {
    auto* j = resp->add_userjobcodes();
    j->set_userid(r.UserID);
    tna::impl::convertToJobCodes(r.JobData ? &*r.JobData : nullptr, j->mutable_jobcodes());
  }
  return grpc::Status::OK;
}

// A setter on one device, under that device's user lock.
#define RELVANE_USER_SETTER(Name, list, validate, convert)                                                         \
  grpc::Status DefaultUserImpl::Set##Name(const qnex::user::Set##Name##Request& req,                         \
                                          qnex::user::Set##Name##Response*) {                               \
    if (auto st = validate(req.list()); !st) return Invalid(st.error());                            \
    auto lock = locks.Lock(RecordKind::kUser, req.deviceid());                                               \
    return devices.Run(req.deviceid(), extCmdHandler, &UserExtHandler::Set##Name, convert(req.list())); \
  }                                                                                                          \
  grpc::Status DefaultUserImpl::Set##Name##Multi(const qnex::user::Set##Name##MultiRequest& req,             \
                                                 qnex::user::Set##Name##MultiResponse* resp) {               \
    if (auto st = validate(req.list()); !st) return Invalid(st.error());                            \
    auto held = locks.LockAll(RecordKind::kUser, req.deviceids());                                           \
    return devices.Multi(req, resp, extCmdHandler, &UserExtHandler::Set##Name##Multi,                        \
                         convert(req.list()));                                                      \
  }

RELVANE_USER_SETTER(Card, usercards, validateCards, convertToVL2UserCards)
RELVANE_USER_SETTER(Finger, userfingers, validateFingers, convertToVL2UserFingers)
RELVANE_USER_SETTER(AccessGroup, useraccessgroups, validateAccessGroups, convertToVL2UserAccessGroups)
RELVANE_USER_SETTER(JobCode, userjobcodes, validateJobCodes, convertToVL2UserJobCodes)

#undef RELVANE_USER_SETTER

grpc::Status DefaultUserImpl::SetFace(const qnex::user::SetFaceRequest& req, qnex::user::SetFaceResponse*) {
  if (auto st = validateFaces(req.userfaces()); !st) return Invalid(st.error());
  const auto id = req.deviceid();
  auto lock = locks.Lock(RecordKind::kUser, id);
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  auto [plain, extended] = convertToVL2UserFaces(req.userfaces());
  util::err::Status st;
  // Only the kind the device takes goes out; none of it: nothing to send.
  if (devMgr.IsFaceExSupported(id)) {
    if (!extended.empty()) st = extCmdHandler.SetFaceEx(*conn, id, extended);
  } else if (!plain.empty()) {
    st = extCmdHandler.SetFace(*conn, id, plain);
  }
  if (!st) return DeviceCall::Internal(st.error());
  return grpc::Status::OK;
}

grpc::Status DefaultUserImpl::SetFaceMulti(const qnex::user::SetFaceMultiRequest& req,
                                           qnex::user::SetFaceMultiResponse* resp) {
  if (auto st = validateFaces(req.userfaces()); !st) return Invalid(st.error());
  auto [plain, extended] = convertToVL2UserFaces(req.userfaces());
  const auto ids = DevicesOf(req.deviceids());
  auto [exIds, plainIds] = devMgr.GetR8(ids);
  auto held = locks.LockAll(RecordKind::kUser, ids);
  auto* entries = resp->mutable_deviceerrors();
  // A group whose kind of faces the request lacks gets nothing.
  if (!exIds.empty() && !extended.empty()) {
    devices.Group(exIds, entries, [&](const ConnTable& conns) { return extCmdHandler.SetFaceExMulti(conns, extended); });
  }
  if (!plainIds.empty() && !plain.empty()) {
    devices.Group(plainIds, entries, [&](const ConnTable& conns) { return extCmdHandler.SetFaceMulti(conns, plain); });
  }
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
