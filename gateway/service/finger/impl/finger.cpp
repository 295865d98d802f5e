/*
 * Answers the fingerprint calls by turning the request into command arguments, running the command
 * through DeviceCall and copying the result into the response. Request checks and conversions come
 * first, so a refused request never reaches the command. Both configuration writes meet in
 * WriteConfig, which takes no lock itself: SetConfig locks the one device's record around it, and
 * SetConfigMulti sets up LockEach around the fan-out.
 */
#include "gateway/service/finger/impl/finger.h"

#include <string>

#include "gateway/service/checked.h"
#include "gateway/service/convert/finger.h"
#include "gateway/service/finger/impl/convert.h"
#include "gateway/service/invalid.h"
#include "proto/command/multi/multi.h"
#include "util/bmp/bmp.h"

namespace relvane::gateway::service::finger::impl {

namespace {

using proto::command::config::ConfigHandler;
using proto::command::finger::FingerHandler;
using Conn = DeviceCall::Conn;
using ConnTable = DeviceCall::ConnTable;

}  // namespace

FingerImpl& GetFingerImpl() {
  // A function-local static is initialised once even when several threads make the first call
  // together. The instance keeps references, so the manager, the handlers and the locks must
  // outlive it.
  static DefaultFingerImpl instance(proto::device::GetManager(), proto::command::finger::GetFingerHandler(),
                                    proto::command::config::GetConfigHandler(), GetRecordLocks());
  return instance;
}

grpc::Status DefaultFingerImpl::Scan(const qnex::finger::ScanRequest& req, qnex::finger::ScanResponse* resp) {
  // A negative format would reach the device as another number: refused.
  const auto format = Narrow<std::uint32_t>("templateFormat", req.templateformat());
  if (!format) return Invalid(format.error());
  auto scan = devices.Get(req.deviceid(), cmdHandler, &FingerHandler::Scan, req.qualitythreshold(), *format);
  if (!scan) return scan.error();
  // Built from the byte range, so zero bytes inside the template are kept and do not end the
  // string.
  resp->set_templatedata(std::string(scan->Template.begin(), scan->Template.end()));
  resp->set_qualityscore(scan->Quality);
  return grpc::Status::OK;
}

grpc::Status DefaultFingerImpl::GetImage(const qnex::finger::GetImageRequest& req,
                                         qnex::finger::GetImageResponse* resp) {
  auto image = devices.Get(req.deviceid(), cmdHandler, &FingerHandler::GetImage);
  if (!image) return image.error();
  // The pixels come from the device and not from the client, so an image the encoder refuses is
  // answered as Internal, not as InvalidArgument.
  auto bmp = util::bmp::EncodeGray({image->Width, image->Height, image->Pixels});
  if (!bmp) return DeviceCall::Internal(util::err::Wrap("Invalid BMP image", bmp.error()));
  resp->set_bmpimage(std::string(bmp->begin(), bmp->end()));
  return grpc::Status::OK;
}

grpc::Status DefaultFingerImpl::Verify(const qnex::finger::VerifyRequest& req, qnex::finger::VerifyResponse*) {
  // Reading an absent message field gives protobuf's default instance, which would hide the
  // absence; the null pointer lets the check see it.
  if (auto st = convert::checkFingerprint(req.has_fingerdata() ? &req.fingerdata() : nullptr); !st) return Invalid(st.error());
  auto record = convert::convertToVL2Fingerprint(req.fingerdata());
  if (!record) return Invalid(record.error());
  return devices.Run(req.deviceid(), cmdHandler, &FingerHandler::Verify, *record);
}

grpc::Status DefaultFingerImpl::GetConfig(const qnex::finger::GetConfigRequest& req,
                                          qnex::finger::GetConfigResponse* resp) {
  auto record = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetFingerConfig);
  if (!record) return record.error();
  *resp->mutable_config() = convertToFingerConfig(*record);
  return grpc::Status::OK;
}

// The record's SuccessiveScan has no field in the request: the device's
// value is read and written back, so a write never changes it. The read and
// the write hold the record's lock.
util::err::Status DefaultFingerImpl::WriteConfig(const Conn& conn, std::uint32_t deviceID,
                                                 proto::command::config::data::VL2FingerprintConfig record) {
  auto current = configCmdHandler.GetFingerConfig(conn, deviceID);
  // Without the device's value the record would go out with SuccessiveScan as 0, so a failed read
  // ends the write.
  if (!current) return util::err::Fail(current.error());
  // The record is this call's own copy, so a fan-out can start from one converted record for each
  // device without carrying one device's value to another.
  record.SuccessiveScan = current->SuccessiveScan;
  return configCmdHandler.SetFingerConfig(conn, deviceID, record);
}

grpc::Status DefaultFingerImpl::SetConfig(const qnex::finger::SetConfigRequest& req,
                                          qnex::finger::SetConfigResponse*) {
  if (!req.has_config()) return NoConfig();
  auto record = convertToVL2FingerConfig(req.config());
  if (!record) return Invalid(record.error());
  // The variable holds the lock until the function returns, across both the read and the write.
  // Released earlier, it would let another writer change the record between the two.
  auto held = locks.Lock(req.deviceid(), RecordKind::kFinger);
  if (!held) return LockFailed(held.error());
  return devices.Run(req.deviceid(),
                     [&](const Conn& conn) { return WriteConfig(conn, req.deviceid(), *record); });
}

grpc::Status DefaultFingerImpl::SetConfigMulti(const qnex::finger::SetConfigMultiRequest& req,
                                               qnex::finger::SetConfigMultiResponse* resp) {
  if (!req.has_config()) return NoConfig();
  auto record = convertToVL2FingerConfig(req.config());
  if (!record) return Invalid(record.error());
  return devices.Multi(req, resp, [&](const ConnTable& conns) {
    LockEach writes(locks, {RecordKind::kFinger});
    // Read and write form one step per device, so each device gets its own SuccessiveScan back.
    return proto::command::multi::FanOut(
        conns, proto::command::multi::Sequence([this, &record](const Conn& conn, std::uint32_t id) {
          return WriteConfig(conn, id, *record);
        }));
  });
}

}  // namespace relvane::gateway::service::finger::impl
