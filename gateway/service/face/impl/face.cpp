/*
 * Answers the face service's calls by checking and converting the request, running a face or
 * configuration command through DeviceCall, and converting the reply. Scan, Extract and Normalize
 * look up the connection themselves, because they must first ask the device whether it supports
 * extended faces and act on the answer. The other calls leave the lookup to Run, Get or Multi.
 * Requests that need converting are refused as invalid before a device is contacted.
 */
#include "gateway/service/face/impl/face.h"

#include <string>

#include "gateway/service/checked.h"
#include "gateway/service/convert/face.h"
#include "gateway/service/face/impl/convert.h"
#include "gateway/service/invalid.h"

namespace relvane::gateway::service::face::impl {

namespace {

using proto::command::config::ConfigHandler;
using proto::command::face::FaceHandler;
using Conn = DeviceCall::Conn;
using ConnTable = DeviceCall::ConnTable;
using Capabilities = proto::command::maintenance::data::VL2DeviceCapabilities;

// The string is copied as raw bytes, zero bytes included, so image data arrives unchanged;
// StringOf is the way back.
proto::packet::Payload PayloadOf(const std::string& bytes) {
  return proto::packet::Payload(util::conv::Bytes(bytes.begin(), bytes.end()));
}

std::string StringOf(const util::conv::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// Built on the first call and kept for the life of the process; C++ makes that first construction
// happen once even with concurrent callers.
FaceImpl& GetFaceImpl() {
  static DefaultFaceImpl instance(proto::device::GetManager(), proto::command::face::GetFaceHandler(),
                                  proto::command::config::GetConfigHandler());
  return instance;
}

// ---------------------------------------------------------------- scan, extract, normalise

grpc::Status DefaultFaceImpl::Scan(const qnex::face::ScanRequest& req, qnex::face::ScanResponse* resp) {
  const auto id = req.deviceid();
  // The threshold travels as one byte. Narrow refuses a larger value, such as 300, which a cast
  // would turn into 44, and this happens before the device is looked up.
  const auto threshold = Narrow<std::uint8_t>("enrollThreshold", req.enrollthreshold());
  if (!threshold) return Invalid(threshold.error());
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  // Two failures are kept apart: faceEx without a value means that the device could not be asked,
  // while a value of false means that it answered and lacks the feature.
  auto faceEx = devices.Supports(*conn, id, &Capabilities::FaceExSupported);
  if (!faceEx) return faceEx.error();
  // Each format has its own scan command and record type, so the choice must be made before
  // scanning; the client gets the same message type either way.
  if (*faceEx) {
    auto face = cmdHandler.ScanEx(*conn, id, *threshold);
    if (!face) return DeviceCall::Internal(face.error());
    *resp->mutable_facedata() = convert::convertFromVL2FaceEx(**face);
  } else {
    auto face = cmdHandler.Scan(*conn, id, *threshold);
    if (!face) return DeviceCall::Internal(face.error());
    *resp->mutable_facedata() = convert::convertFromVL2Face(**face);
  }
  return grpc::Status::OK;
}

grpc::Status DefaultFaceImpl::Extract(const qnex::face::ExtractRequest& req, qnex::face::ExtractResponse* resp) {
  const auto id = req.deviceid();
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  auto faceEx = devices.Supports(*conn, id, &Capabilities::FaceExSupported);
  if (!faceEx) return faceEx.error();
  // Unlike Scan, there is no classic form to fall back on, so a device without extended faces is
  // answered with UNIMPLEMENTED and no image is sent to it.
  if (!*faceEx) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Only R8 support extraction");
  auto templ = cmdHandler.Extract(*conn, id, PayloadOf(req.imagedata()), req.iswarped());
  if (!templ) return DeviceCall::Internal(templ.error());
  resp->set_templatedata(StringOf(*templ));
  return grpc::Status::OK;
}

grpc::Status DefaultFaceImpl::Normalize(const qnex::face::NormalizeRequest& req,
                                        qnex::face::NormalizeResponse* resp) {
  const auto id = req.deviceid();
  auto conn = devices.Lookup(id);
  if (!conn) return conn.error();
  auto faceEx = devices.Supports(*conn, id, &Capabilities::FaceExSupported);
  if (!faceEx) return faceEx.error();
  // Same rule as in Extract: the capability is tested before the image is copied into a payload.
  if (!*faceEx) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Only R8 support normalization");
  auto image = cmdHandler.Normalize(*conn, id, PayloadOf(req.unwrappedimagedata()));
  if (!image) return DeviceCall::Internal(image.error());
  resp->set_wrappedimagedata(StringOf(*image));
  return grpc::Status::OK;
}

// ---------------------------------------------------------------- configuration

grpc::Status DefaultFaceImpl::GetConfig(const qnex::face::GetConfigRequest& req, qnex::face::GetConfigResponse* resp) {
  auto record = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetFaceConfig);
  if (!record) return record.error();
  *resp->mutable_config() = convertToFaceConfig(*record);
  return grpc::Status::OK;
}

grpc::Status DefaultFaceImpl::SetConfig(const qnex::face::SetConfigRequest& req, qnex::face::SetConfigResponse*) {
  // A missing configuration is told apart from one whose fields are all unset. Without this test,
  // a request that forgot it would be read as all defaults and write zeros over the device's
  // settings.
  if (!req.has_config()) return NoConfig();
  auto record = convertToVL2FaceConfig(req.config());
  if (!record) return Invalid(record.error());
  return devices.Run(req.deviceid(), configCmdHandler, &ConfigHandler::SetFaceConfig, *record);
}

grpc::Status DefaultFaceImpl::SetConfigMulti(const qnex::face::SetConfigMultiRequest& req,
                                             qnex::face::SetConfigMultiResponse* resp) {
  if (!req.has_config()) return NoConfig();
  auto record = convertToVL2FaceConfig(req.config());
  if (!record) return Invalid(record.error());
  // The record is converted once and sent alike to all devices of the request, so a value that
  // does not fit stops the call for every device.
  return devices.Multi(req, resp, configCmdHandler, &ConfigHandler::SetFaceConfigMulti, *record);
}

// ---------------------------------------------------------------- authentication groups

grpc::Status DefaultFaceImpl::GetAuthGroup(const qnex::face::GetAuthGroupRequest& req,
                                           qnex::face::GetAuthGroupResponse* resp) {
  auto groups = devices.Get(req.deviceid(), cmdHandler, &FaceHandler::GetAuthGroup);
  if (!groups) return groups.error();
  for (const auto& g : *groups) *resp->add_authgroups() = convertToAuthGroup(g);
  return grpc::Status::OK;
}

grpc::Status DefaultFaceImpl::AddAuthGroup(const qnex::face::AddAuthGroupRequest& req,
                                           qnex::face::AddAuthGroupResponse*) {
  // The list is converted as a whole: one refused group means that none is added.
  auto groups = convertToVL2AuthGroups(req.authgroups());
  if (!groups) return Invalid(groups.error());
  return devices.Run(req.deviceid(), cmdHandler, &FaceHandler::AddAuthGroup, *groups);
}

grpc::Status DefaultFaceImpl::AddAuthGroupMulti(const qnex::face::AddAuthGroupMultiRequest& req,
                                                qnex::face::AddAuthGroupMultiResponse* resp) {
  auto groups = convertToVL2AuthGroups(req.authgroups());
  // Refused here, the request reaches no device and the response stays empty; failures of single
  // devices are a matter for Multi.
  if (!groups) return Invalid(groups.error());
  return devices.Multi(req, resp, cmdHandler, &FaceHandler::AddAuthGroupMulti, *groups);
}

grpc::Status DefaultFaceImpl::DeleteAuthGroup(const qnex::face::DeleteAuthGroupRequest& req,
                                              qnex::face::DeleteAuthGroupResponse*) {
  // An empty list stays a list: it never deletes every group.
  const proto::command::face::GroupIDs ids(req.groupids().begin(), req.groupids().end());
  return devices.Run(req.deviceid(), cmdHandler, &FaceHandler::DeleteAuthGroup, ids);
}

grpc::Status DefaultFaceImpl::DeleteAuthGroupMulti(const qnex::face::DeleteAuthGroupMultiRequest& req,
                                                   qnex::face::DeleteAuthGroupMultiResponse* resp) {
  // As in the single-device call, an empty ID list is passed on as an empty list and does not turn
  // into a request to delete everything.
  const proto::command::face::GroupIDs ids(req.groupids().begin(), req.groupids().end());
  return devices.Multi(req, resp, cmdHandler, &FaceHandler::DeleteAuthGroupMulti, ids);
}

grpc::Status DefaultFaceImpl::DeleteAllAuthGroup(const qnex::face::DeleteAllAuthGroupRequest& req,
                                                 qnex::face::DeleteAllAuthGroupResponse*) {
  // Removing every group has its own handler command and takes no IDs, so it can only happen
  // through this call and its multi-device form.
  return devices.Run(req.deviceid(), cmdHandler, &FaceHandler::DeleteAllAuthGroup);
}

grpc::Status DefaultFaceImpl::DeleteAllAuthGroupMulti(const qnex::face::DeleteAllAuthGroupMultiRequest& req,
                                                      qnex::face::DeleteAllAuthGroupMultiResponse* resp) {
  return devices.Multi(req, resp, cmdHandler, &FaceHandler::DeleteAllAuthGroupMulti);
}

}  // namespace relvane::gateway::service::face::impl
