/*
 * Adds to the common zone service the calls that only some kinds have. They reach the device
 * through the base's protected members: the anti-passback classes forward to its clearing helpers,
 * while arming runs its command on devices directly. Kinds without extra calls need no class and
 * are plain aliases.
 */
#pragma once

#include "gateway/service/zone/impl/zone_impl.h"
#include "gateway/service/zone/impl/zone_service.h"

// The seven zone services. Each is the common zone service on its kind's
// row; the anti-passback kinds add clearing access records, the intrusion
// alarm kind arming.
namespace relvane::gateway::service::zone::impl {

class DefaultAPBImpl final : public ZoneService<APBRow> {
 public:
  using ZoneService::ZoneService;
  grpc::Status Clear(const qnex::apb_zone::ClearRequest& req, qnex::apb_zone::ClearResponse*) override {
    // The user ids are checked before devices.Run, so a list the check refuses gives
    // InvalidArgument and no command is run.
    return ClearUsers(req);
  }
  grpc::Status ClearAll(const qnex::apb_zone::ClearAllRequest& req, qnex::apb_zone::ClearAllResponse*) override {
    return ClearAllUsers(req);
  }
};

class DefaultTimedAPBImpl final : public ZoneService<TimedAPBRow> {
 public:
  using ZoneService::ZoneService;
  grpc::Status Clear(const qnex::timed_apb_zone::ClearRequest& req, qnex::timed_apb_zone::ClearResponse*) override {
    return ClearUsers(req);
  }
  grpc::Status ClearAll(const qnex::timed_apb_zone::ClearAllRequest& req,
                        qnex::timed_apb_zone::ClearAllResponse*) override {
    return ClearAllUsers(req);
  }
};

class DefaultIntrusionAlarmImpl final : public ZoneService<IntrusionAlarmRow> {
 public:
  using ZoneService::ZoneService;
  grpc::Status SetArm(const qnex::intrusion_zone::SetArmRequest& req, qnex::intrusion_zone::SetArmResponse*) override {
    // Unlike SetAlarm, this handler call takes no kKind; the zone ids and the flag are passed on
    // unchecked.
    return devices.Run(req.deviceid(), cmdHandler, &proto::command::zone::ZoneHandler::SetIntrusionArm,
                       SpanOf(req.zoneids()), req.armed());
  }
};

using DefaultFireAlarmImpl = ZoneService<FireAlarmRow>;
using DefaultLockImpl = ZoneService<LockRow>;
using DefaultLiftImpl = ZoneService<LiftRow>;
using DefaultInterlockImpl = ZoneService<InterlockRow>;

}  // namespace relvane::gateway::service::zone::impl
