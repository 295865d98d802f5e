/*
 * Carries out the door calls by turning each request into a command of the door handler, run
 * through DeviceCall for the request's device id. Reads fetch records and convert them into the
 * response; Add checks and converts the doors before anything is run. Lock, Unlock, Release and
 * SetAlarm differ just in handler method and flag, so they share the Doors template.
 */
#include "gateway/service/door/impl/door.h"

#include <vector>

#include "gateway/service/checked.h"
#include "gateway/service/door/impl/convert.h"
#include "gateway/service/range.h"

namespace relvane::gateway::service::door::impl {

namespace {

using proto::command::door::DoorHandler;
using proto::command::door::Ids;
using Conn = DeviceCall::Conn;

// Lock, unlock, release and alarm: the doors in request order with the flag
// byte, which must be a byte.
template <typename Req>
grpc::Status Doors(const DeviceCall& devices, DoorHandler& handler,
                   util::err::Status (DoorHandler::*method)(const Conn&, std::uint32_t, Ids, std::uint8_t),
                   const Req& req, std::string_view flagName, std::uint32_t flag) {
  // A flag of 255 passes; 256 is refused here, where a plain cast would turn it into 0 and send a
  // different command.
  const auto narrowed = Narrow<std::uint8_t>(flagName, flag);
  if (!narrowed) return DeviceCall::InvalidArgument(narrowed.error());
  return devices.Run(req.deviceid(), handler, method, SpanOf(req.doorids()), *narrowed);
}

}  // namespace

// The local static is built once, even when the first callers arrive at the same time. It keeps
// references to the manager and handler, so both must outlive it.
DoorImpl& GetDoorImpl() {
  static DefaultDoorImpl instance(proto::device::GetManager(), proto::command::door::GetDoorHandler());
  return instance;
}

grpc::Status DefaultDoorImpl::GetList(const qnex::door::GetListRequest& req, qnex::door::GetListResponse* resp) {
  auto doors = devices.Get(req.deviceid(), cmdHandler, &DoorHandler::Get);
  if (!doors) return doors.error();
  // A device without doors gives an empty list and OK; on failure the response has not been
  // touched.
  for (const auto& d : *doors) *resp->add_doors() = convertToDoorInfo(d);
  return grpc::Status::OK;
}

grpc::Status DefaultDoorImpl::GetStatus(const qnex::door::GetStatusRequest& req,
                                        qnex::door::GetStatusResponse* resp) {
  auto status = devices.Get(req.deviceid(), cmdHandler, &DoorHandler::GetStatus);
  if (!status) return status.error();
  for (const auto& s : *status) *resp->add_status() = convertToStatus(s);
  return grpc::Status::OK;
}

grpc::Status DefaultDoorImpl::Add(const qnex::door::AddRequest& req, qnex::door::AddResponse*) {
  // This has to come before the conversion: convertToVL2Door names just the field, as in
  // relay.port, while CheckDoors also names the door's position in the request.
  if (auto st = CheckDoors(req.doors()); !st) return DeviceCall::InvalidArgument(st.error());
  auto doors = RecordsOnce("Door", req.doors(), convertToVL2Door, [](const data::VL2Door& d) { return d.DoorID; });
  if (!doors) return DeviceCall::InvalidArgument(doors.error());
  // The lambda captures by reference, so the records live in this frame and the callback must not
  // be kept after Run returns.
  return devices.Run(req.deviceid(), [&](const Conn& conn) { return cmdHandler.Add(conn, req.deviceid(), *doors); });
}

grpc::Status DefaultDoorImpl::Delete(const qnex::door::DeleteRequest& req, qnex::door::DeleteResponse*) {
  // An empty id list gets no special meaning here; removing every door is the separate DeleteAll
  // command.
  return devices.Run(req.deviceid(), cmdHandler, &DoorHandler::Delete, SpanOf(req.doorids()));
}

grpc::Status DefaultDoorImpl::DeleteAll(const qnex::door::DeleteAllRequest& req, qnex::door::DeleteAllResponse*) {
  return devices.Run(req.deviceid(), cmdHandler, &DoorHandler::DeleteAll);
}

grpc::Status DefaultDoorImpl::Lock(const qnex::door::LockRequest& req, qnex::door::LockResponse*) {
  return Doors(devices, cmdHandler, &DoorHandler::Lock, req, "doorFlag", req.doorflag());
}

grpc::Status DefaultDoorImpl::Unlock(const qnex::door::UnlockRequest& req, qnex::door::UnlockResponse*) {
  return Doors(devices, cmdHandler, &DoorHandler::Unlock, req, "doorFlag", req.doorflag());
}

grpc::Status DefaultDoorImpl::Release(const qnex::door::ReleaseRequest& req, qnex::door::ReleaseResponse*) {
  return Doors(devices, cmdHandler, &DoorHandler::Release, req, "doorFlag", req.doorflag());
}

grpc::Status DefaultDoorImpl::SetAlarm(const qnex::door::SetAlarmRequest& req, qnex::door::SetAlarmResponse*) {
  return Doors(devices, cmdHandler, &DoorHandler::SetAlarm, req, "alarmFlag", req.alarmflag());
}

}  // namespace relvane::gateway::service::door::impl
