/*
 * Answers the lift calls by checking and narrowing the request, running a handler command through
 * DeviceCall and converting the records that come back. Activate, Deactivate and Release share the
 * Floors template and differ only in the handler method and the flag they pass. Numbers too wide
 * for the command end as InvalidArgument before the command is run, so a refused request changes
 * nothing on the device.
 */
#include "gateway/service/lift/impl/lift.h"

#include <fmt/format.h>

#include <vector>

#include "gateway/service/checked.h"
#include "gateway/service/lift/impl/convert.h"
#include "gateway/service/range.h"

namespace relvane::gateway::service::lift::impl {

namespace {

using proto::command::lift::LiftHandler;
using Conn = DeviceCall::Conn;

// Activate, deactivate and release: the floor indexes (16 bits each) and the
// flag byte of one lift.
template <typename Req>
grpc::Status Floors(const DeviceCall& devices, LiftHandler& handler,
                    util::err::Status (LiftHandler::*method)(const Conn&, std::uint32_t, std::uint32_t,
                                                             proto::command::lift::Floors, std::uint8_t),
                    const Req& req, std::string_view flagName, std::uint32_t flag) {
  std::vector<std::uint16_t> floors;
  floors.reserve(static_cast<std::size_t>(req.floorindexes_size()));
  for (int i = 0; i < req.floorindexes_size(); ++i) {
    // Each index is narrowed on its own so that the failure names its place: 65536 as the third
    // entry is refused under floorIndexes[2]. One misfit refuses the whole call, and no floor is
    // switched.
    auto floor = Narrow<std::uint16_t>(fmt::format("floorIndexes[{}]", i), req.floorindexes(i));
    if (!floor) return DeviceCall::InvalidArgument(floor.error());
    floors.push_back(*floor);
  }
  // A plain cast would turn a flag of 256 into 0 and send a different command, so the value is
  // refused.
  const auto narrowed = Narrow<std::uint8_t>(flagName, flag);
  if (!narrowed) return DeviceCall::InvalidArgument(narrowed.error());
  return devices.Run(req.deviceid(), handler, method, req.liftid(), proto::command::lift::Floors(floors), *narrowed);
}

}  // namespace

LiftImpl& GetLiftImpl() {
  // Built on the first call, once even with concurrent callers. It is handed references to the
  // manager and the handler.
  static DefaultLiftImpl instance(proto::device::GetManager(), proto::command::lift::GetLiftHandler());
  return instance;
}

grpc::Status DefaultLiftImpl::GetList(const qnex::lift::GetListRequest& req, qnex::lift::GetListResponse* resp) {
  auto lifts = devices.Get(req.deviceid(), cmdHandler, &LiftHandler::Get);
  if (!lifts) return lifts.error();
  for (const auto& l : *lifts) *resp->add_lifts() = convertToLift(l);
  return grpc::Status::OK;
}

grpc::Status DefaultLiftImpl::GetStatus(const qnex::lift::GetStatusRequest& req,
                                        qnex::lift::GetStatusResponse* resp) {
  auto status = devices.Get(req.deviceid(), cmdHandler, &LiftHandler::GetStatus);
  if (!status) return status.error();
  for (const auto& s : *status) *resp->add_status() = convertToStatus(s);
  return grpc::Status::OK;
}

grpc::Status DefaultLiftImpl::Add(const qnex::lift::AddRequest& req, qnex::lift::AddResponse*) {
  // The order decides which text the client sees: list lengths first, then number ranges with
  // their lifts[i] path. The conversion comes last because its own field names, such as "floor
  // port", do not say which lift is meant.
  if (auto st = validateLifts(req.lifts()); !st) return DeviceCall::InvalidArgument(st.error());
  if (auto st = CheckLifts(req.lifts()); !st) return DeviceCall::InvalidArgument(st.error());
  // The last argument gives RecordsOnce the LiftID of each converted record as its key.
  auto lifts = RecordsOnce("Lift", req.lifts(), convertToVL2Lift, [](const data::VL2Lift& l) { return l.LiftID; });
  if (!lifts) return DeviceCall::InvalidArgument(lifts.error());
  return devices.Run(req.deviceid(), [&](const Conn& conn) { return cmdHandler.Add(conn, req.deviceid(), *lifts); });
}

grpc::Status DefaultLiftImpl::Delete(const qnex::lift::DeleteRequest& req, qnex::lift::DeleteResponse*) {
  // An empty ID list is not refused here but goes to the handler as it is; removing all lifts has
  // its own command in DeleteAll.
  return devices.Run(req.deviceid(), cmdHandler, &LiftHandler::Delete, SpanOf(req.liftids()));
}

grpc::Status DefaultLiftImpl::DeleteAll(const qnex::lift::DeleteAllRequest& req, qnex::lift::DeleteAllResponse*) {
  return devices.Run(req.deviceid(), cmdHandler, &LiftHandler::DeleteAll);
}

grpc::Status DefaultLiftImpl::Activate(const qnex::lift::ActivateRequest& req, qnex::lift::ActivateResponse*) {
  // The name passed along is the request's own field name, so a refused flag is reported under the
  // name the client knows.
  return Floors(devices, cmdHandler, &LiftHandler::Activate, req, "activateFlag", req.activateflag());
}

grpc::Status DefaultLiftImpl::Deactivate(const qnex::lift::DeactivateRequest& req,
                                         qnex::lift::DeactivateResponse*) {
  return Floors(devices, cmdHandler, &LiftHandler::Deactivate, req, "deactivateFlag", req.deactivateflag());
}

grpc::Status DefaultLiftImpl::Release(const qnex::lift::ReleaseRequest& req, qnex::lift::ReleaseResponse*) {
  return Floors(devices, cmdHandler, &LiftHandler::Release, req, "floorFlag", req.floorflag());
}

grpc::Status DefaultLiftImpl::SetAlarm(const qnex::lift::SetAlarmRequest& req, qnex::lift::SetAlarmResponse*) {
  // One flag serves all the listed lifts, so it is narrowed once, before the command: a value of
  // 300 leaves each lift's alarm as it was.
  const auto flag = Narrow<std::uint8_t>("alarmFlag", req.alarmflag());
  if (!flag) return DeviceCall::InvalidArgument(flag.error());
  return devices.Run(req.deviceid(), cmdHandler, &LiftHandler::SetAlarm, SpanOf(req.liftids()), *flag);
}

}  // namespace relvane::gateway::service::lift::impl
