#pragma once

#include "gateway/service/checked.h"

#include "proto/command/lift/data/lift.h"
#include "service/lift/lift.pb.h"
#include "util/err/error.h"

// Lifts between the API and the device records.
namespace relvane::gateway::service::lift::impl {

namespace data = proto::command::lift::data;
using Lifts = google::protobuf::RepeatedPtrField<qnex::lift::LiftInfo>;

// The counts of an Add, lift by lift; the first failure:
//   "Lifts should not be nil"
//   "Too many devices: %v > %v", "Too many devices required for dual auth: %v > %v",
//   "Too many floors: %v > %v", "Too many dual auth groups: %v > %v", "Too many alarms: %v > %v"
util::err::Status validateLifts(const Lifts& lifts);

// Every number that reaches a record fits its field; otherwise
// "Too large lifts[i].<field>: %v > %v". Run after validateLifts.
util::err::Status CheckLifts(const Lifts& lifts);

util::err::Result<data::VL2Lift> convertToVL2Lift(const qnex::lift::LiftInfo& lift);
data::VL2LiftAlarm convertToVL2LiftAlarm(Checked& in, const qnex::lift::Alarm& alarm);
qnex::lift::LiftInfo convertToLift(const data::VL2Lift& record);
// Nothing for a slot whose sensor has no device.
std::optional<qnex::lift::Alarm> convertToAlarm(const data::VL2LiftAlarm& record);
qnex::lift::Status convertToStatus(const data::VL2LiftStatus& record);

}  // namespace relvane::gateway::service::lift::impl
