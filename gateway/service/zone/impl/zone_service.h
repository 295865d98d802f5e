#pragma once

#include <vector>

#include "gateway/service/checked.h"
#include "gateway/service/device_call.h"
#include "gateway/service/zone/impl/convert.h"
#include "proto/command/user/user.h"
#include "proto/command/zone/zone.h"
#include "proto/device/manager.h"

// The service of one zone kind, the same for every kind: a row of
// convert.h names the kind's interface, messages, record, validation and
// conversions. Only Add validates (a list naming one zone twice with
// different contents is refused, "Zone <id> is given twice"); the other
// calls pass their ids and flags to the device unchecked. A device without
// connection gives NotFound, a failed command Internal with its text.
namespace relvane::gateway::service::zone::impl {

// The id a zone record names (the head of a zone of several sections).
template <typename Record>
std::uint32_t ZoneID(const Record& r) {
  if constexpr (requires { r.IntrusionAlarmZone; })
    return r.IntrusionAlarmZone.ZoneID;
  else if constexpr (requires { r.InterlockZone; })
    return r.InterlockZone.ZoneID;
  else
    return r.ZoneID;
}

template <typename Row>
class ZoneService : public Row::Interface {
 public:
  using Record = typename Row::Record;
  using Conn = DeviceCall::Conn;

  ZoneService(proto::device::DeviceManager& devMgr, proto::command::zone::ZoneHandler& cmdHandler)
      : devMgr(devMgr), cmdHandler(cmdHandler), devices(devMgr) {}

  grpc::Status Get(const typename Row::GetRequest& req, typename Row::GetResponse* resp) override {
    auto zones = devices.Get(req.deviceid(), [&](const Conn& conn) {
      return proto::command::zone::GetZones<Record>(cmdHandler, conn, req.deviceid());
    });
    if (!zones) return zones.error();
    for (const auto& z : *zones) *resp->add_zones() = Row::FromRecord(z);
    return grpc::Status::OK;
  }

  grpc::Status GetStatus(const typename Row::GetStatusRequest& req, typename Row::GetStatusResponse* resp) override {
    auto status = devices.Get(req.deviceid(), cmdHandler, &proto::command::zone::ZoneHandler::GetStatus, kKind.type,
                              SpanOf(req.zoneids()));
    if (!status) return status.error();
    for (const auto& s : *status) *resp->add_status() = convertToZoneStatus(s);
    return grpc::Status::OK;
  }

  grpc::Status Add(const typename Row::AddRequest& req, typename Row::AddResponse*) override {
    if (auto st = Row::Validate(req.zones()); !st) return DeviceCall::InvalidArgument(st.error());
    auto zones = RecordsOnce("Zone", req.zones(), &Row::ToRecord, [](const Record& r) { return ZoneID(r); });
    if (!zones) return DeviceCall::InvalidArgument(zones.error());
    return devices.Run(req.deviceid(), [&](const Conn& conn) {
      return proto::command::zone::AddZones<Record>(cmdHandler, conn, req.deviceid(), *zones);
    });
  }

  grpc::Status Delete(const typename Row::DeleteRequest& req, typename Row::DeleteResponse*) override {
    return devices.Run(req.deviceid(), cmdHandler, &proto::command::zone::ZoneHandler::Delete, kKind,
                       SpanOf(req.zoneids()));
  }

  grpc::Status DeleteAll(const typename Row::DeleteAllRequest& req, typename Row::DeleteAllResponse*) override {
    return devices.Run(req.deviceid(), cmdHandler, &proto::command::zone::ZoneHandler::DeleteAll, kKind);
  }

  grpc::Status SetAlarm(const typename Row::SetAlarmRequest& req, typename Row::SetAlarmResponse*) override {
    return devices.Run(req.deviceid(), cmdHandler, &proto::command::zone::ZoneHandler::SetAlarm, kKind,
                       SpanOf(req.zoneids()), req.alarmed());
  }

 protected:
  static constexpr const proto::command::zone::Kind& kKind = proto::command::zone::KindOf<Record>::kKind;

  // Clear and ClearAll of the anti-passback kinds.
  template <typename Req>
  grpc::Status ClearUsers(const Req& req) {
    std::vector<std::string> users(req.userids().begin(), req.userids().end());
    if (auto st = proto::command::user::CheckUserIDs(users); !st) return DeviceCall::InvalidArgument(st.error());
    return devices.Run(req.deviceid(), cmdHandler, &proto::command::zone::ZoneHandler::Clear, kKind, req.zoneid(),
                       users);
  }
  template <typename Req>
  grpc::Status ClearAllUsers(const Req& req) {
    return devices.Run(req.deviceid(), cmdHandler, &proto::command::zone::ZoneHandler::ClearAll, kKind, req.zoneid());
  }

  proto::device::DeviceManager& devMgr;
  proto::command::zone::ZoneHandler& cmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::zone::impl
