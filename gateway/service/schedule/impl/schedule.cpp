/*
 * Serves the calls for schedules and holiday groups by handing device records or ids, together
 * with a connection, to the schedule command handler. An addition passes range checks, then
 * conversion with repeated ids refused, then the device call; a failure in the first two is
 * answered as an invalid argument. Calls for one device go through devices.Get or devices.Run,
 * those for several through devices.Multi, which also receives the response. Listings convert each
 * record back to its message, and deletions forward the ids unconverted.
 */
#include "gateway/service/schedule/impl/schedule.h"

#include <string_view>
#include <vector>

#include "gateway/service/checked.h"
#include "gateway/service/schedule/impl/convert.h"

namespace relvane::gateway::service::schedule::impl {

namespace {

using proto::command::schedule::ScheduleHandler;
using Conn = DeviceCall::Conn;
using ConnTable = DeviceCall::ConnTable;

// The records of a request's list, each id named once, or the first refusal.
template <typename List, typename Convert>
auto Records(std::string_view what, const List& list, Convert convert) {
  // Both record types have an ID member, so one key function serves schedules and holiday groups.
  // Repeats are judged by the id as the record holds it, after conversion.
  return RecordsOnce(what, list, convert, [](const auto& r) { return r.ID; });
}

// The checks of holiday groups before anything else; the first failure.
util::err::Status CheckGroups(const HolidayGroups& groups) {
  // Counts of all groups are checked before any recurrence. If group 0 has a recurrence of 300 and
  // group 1 has 129 holidays, the error is about group 1.
  if (auto st = checkHolidayGroups(groups); !st) return st;
  return CheckHolidayGroups(groups);
}

}  // namespace

ScheduleImpl& GetScheduleImpl() {
  // A local static is initialised once even when the first calls race. The instance keeps
  // references to the manager and the handler, so both must outlive it.
  static DefaultScheduleImpl instance(proto::device::GetManager(), proto::command::schedule::GetScheduleHandler());
  return instance;
}

// ---------------------------------------------------------------- schedules

grpc::Status DefaultScheduleImpl::GetList(const qnex::schedule::GetListRequest& req,
                                          qnex::schedule::GetListResponse* resp) {
  auto schedules = devices.Get(req.deviceid(), cmdHandler, &ScheduleHandler::Get);
  if (!schedules) return schedules.error();
  // A device without schedules gives OK and an empty list, not an error.
  for (const auto& s : *schedules) *resp->add_schedules() = convertToSchedule(s);
  return grpc::Status::OK;
}

grpc::Status DefaultScheduleImpl::Add(const qnex::schedule::AddRequest& req, qnex::schedule::AddResponse*) {
  // Runs before the conversion because its error gives the full path in the request, such as
  // "schedules[1].daily.daySchedules[0].periods[2].endTime". The converter, which checks the same
  // value, knows it only as "endTime".
  if (auto st = CheckSchedules(req.schedules()); !st) return DeviceCall::InvalidArgument(st.error());
  auto records = Records("Schedule", req.schedules(), convertToVL2Schedule);
  if (!records) return DeviceCall::InvalidArgument(records.error());
  // A lambda is used here because Add takes the device id between the connection and the records.
  // It captures req and records by reference and so must not outlive this call.
  return devices.Run(req.deviceid(), [&](const Conn& conn) { return cmdHandler.Add(conn, req.deviceid(), *records); });
}

grpc::Status DefaultScheduleImpl::AddMulti(const qnex::schedule::AddMultiRequest& req,
                                           qnex::schedule::AddMultiResponse* resp) {
  if (auto st = CheckSchedules(req.schedules()); !st) return DeviceCall::InvalidArgument(st.error());
  auto records = Records("Schedule", req.schedules(), convertToVL2Schedule);
  if (!records) return DeviceCall::InvalidArgument(records.error());
  // The records are converted once and the same list is used for the whole connection table. No
  // single device id is passed, unlike in Add.
  return devices.Multi(req, resp, [&](const ConnTable& conns) { return cmdHandler.AddMulti(conns, *records); });
}

grpc::Status DefaultScheduleImpl::Delete(const qnex::schedule::DeleteRequest& req, qnex::schedule::DeleteResponse*) {
  // An empty id list is forwarded as it is and not turned into a deletion of everything; that is
  // the separate DeleteAll call.
  return devices.Run(req.deviceid(), cmdHandler, &ScheduleHandler::Delete, SpanOf(req.scheduleids()));
}

grpc::Status DefaultScheduleImpl::DeleteMulti(const qnex::schedule::DeleteMultiRequest& req,
                                              qnex::schedule::DeleteMultiResponse* resp) {
  // Multi is given the response as well, while the single-device form leaves its response
  // untouched and reports through the status alone.
  return devices.Multi(req, resp, cmdHandler, &ScheduleHandler::DeleteMulti, SpanOf(req.scheduleids()));
}

grpc::Status DefaultScheduleImpl::DeleteAll(const qnex::schedule::DeleteAllRequest& req,
                                            qnex::schedule::DeleteAllResponse*) {
  return devices.Run(req.deviceid(), cmdHandler, &ScheduleHandler::DeleteAll);
}

grpc::Status DefaultScheduleImpl::DeleteAllMulti(const qnex::schedule::DeleteAllMultiRequest& req,
                                                 qnex::schedule::DeleteAllMultiResponse* resp) {
  return devices.Multi(req, resp, cmdHandler, &ScheduleHandler::DeleteAllMulti);
}

// ---------------------------------------------------------------- holiday groups

grpc::Status DefaultScheduleImpl::GetHolidayList(const qnex::schedule::GetHolidayListRequest& req,
                                                 qnex::schedule::GetHolidayListResponse* resp) {
  auto groups = devices.Get(req.deviceid(), cmdHandler, &ScheduleHandler::GetHoliday);
  if (!groups) return groups.error();
  for (const auto& g : *groups) *resp->add_groups() = convertToHoliday(g);
  return grpc::Status::OK;
}

grpc::Status DefaultScheduleImpl::AddHoliday(const qnex::schedule::AddHolidayRequest& req,
                                             qnex::schedule::AddHolidayResponse*) {
  // The converter limits the holidays too, but one group at a time. Checking first covers the
  // whole request before a record is built.
  if (auto st = CheckGroups(req.groups()); !st) return DeviceCall::InvalidArgument(st.error());
  auto records = Records("Holiday group", req.groups(), convertToVL2Holiday);
  if (!records) return DeviceCall::InvalidArgument(records.error());
  return devices.Run(req.deviceid(), [&](const Conn& conn) { return cmdHandler.AddHoliday(conn, req.deviceid(), *records); });
}

grpc::Status DefaultScheduleImpl::AddHolidayMulti(const qnex::schedule::AddHolidayMultiRequest& req,
                                                  qnex::schedule::AddHolidayMultiResponse* resp) {
  if (auto st = CheckGroups(req.groups()); !st) return DeviceCall::InvalidArgument(st.error());
  auto records = Records("Holiday group", req.groups(), convertToVL2Holiday);
  if (!records) return DeviceCall::InvalidArgument(records.error());
  // The handler receives the table of connections in one call, so this method has no loop over
  // devices.
  return devices.Multi(req, resp, [&](const ConnTable& conns) { return cmdHandler.AddHolidayMulti(conns, *records); });
}

grpc::Status DefaultScheduleImpl::DeleteHoliday(const qnex::schedule::DeleteHolidayRequest& req,
                                                qnex::schedule::DeleteHolidayResponse*) {
  // Only the group ids are sent. Schedules whose holiday entries refer to such a group by GroupID
  // are not looked up here.
  return devices.Run(req.deviceid(), cmdHandler, &ScheduleHandler::DeleteHoliday, SpanOf(req.groupids()));
}

grpc::Status DefaultScheduleImpl::DeleteHolidayMulti(const qnex::schedule::DeleteHolidayMultiRequest& req,
                                                     qnex::schedule::DeleteHolidayMultiResponse* resp) {
  return devices.Multi(req, resp, cmdHandler, &ScheduleHandler::DeleteHolidayMulti, SpanOf(req.groupids()));
}

grpc::Status DefaultScheduleImpl::DeleteAllHoliday(const qnex::schedule::DeleteAllHolidayRequest& req,
                                                   qnex::schedule::DeleteAllHolidayResponse*) {
  return devices.Run(req.deviceid(), cmdHandler, &ScheduleHandler::DeleteAllHoliday);
}

grpc::Status DefaultScheduleImpl::DeleteAllHolidayMulti(const qnex::schedule::DeleteAllHolidayMultiRequest& req,
                                                        qnex::schedule::DeleteAllHolidayMultiResponse* resp) {
  return devices.Multi(req, resp, cmdHandler, &ScheduleHandler::DeleteAllHolidayMulti);
}

}  // namespace relvane::gateway::service::schedule::impl
