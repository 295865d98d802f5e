/*
 * Serves the access group, access level and floor level calls by turning request messages into
 * device records and handing them to the command handler. Three templates carry the shared paths:
 * List reads from one device and converts back, Add writes to one device, and AddMulti writes to
 * several. Deletions carry no records, so they go straight to the device call object. Additions
 * are converted in full first, so a bad record is answered with an invalid-argument status and
 * nothing is sent.
 */
#include "gateway/service/access/impl/access.h"

#include <span>
#include <string_view>
#include <vector>

#include "gateway/service/access/impl/convert.h"
#include "gateway/service/checked.h"

namespace relvane::gateway::service::access::impl {

namespace {

using proto::command::access::AccessHandler;
using proto::command::access::Ids;
using Conn = DeviceCall::Conn;
using ConnTable = DeviceCall::ConnTable;

// What a refusal calls a record of each kind.
template <typename Rec>
constexpr std::string_view kWhat = "";
// The general template above is empty on purpose: the static_assert in Convert then stops the
// build for a record kind that has no name here.
template <>
constexpr std::string_view kWhat<data::VL2AccessGroup> = "Access group";
template <>
constexpr std::string_view kWhat<data::VL2AccessLevel> = "Access level";
template <>
constexpr std::string_view kWhat<data::VL2FloorLevel> = "Floor level";

// The device records of the request's messages, in order, each id named once.
template <typename Msg, typename Rec>
util::err::Result<std::vector<Rec>> Convert(const google::protobuf::RepeatedPtrField<Msg>& msgs,
                                            util::err::Result<Rec> (*convert)(const Msg&)) {
  static_assert(!kWhat<Rec>.empty(), "a record kind without a name");
  // The id is read from the converted record, not from the message, so one small function serves
  // all three kinds.
  return RecordsOnce(kWhat<Rec>, msgs, convert, [](const Rec& r) { return r.ID; });
}

// A list read from one device, converted in the device's order into `out`.
template <typename Rec, typename Msg>
grpc::Status List(const DeviceCall& devices, AccessHandler& handler,
                  util::err::Result<std::vector<Rec>> (AccessHandler::*get)(const Conn&, std::uint32_t),
                  std::uint32_t deviceID, Msg (*convert)(const Rec&),
                  google::protobuf::RepeatedPtrField<Msg>* out) {
  auto records = devices.Get(deviceID, handler, get);
  // A failed read returns before out is touched, so the response holds no partial list.
  if (!records) return records.error();
  for (const auto& r : *records) *out->Add() = convert(r);
  return grpc::Status::OK;
}

// Records added to one device; a record that cannot hold its message whole
// refuses the request before the device is looked up.
template <typename Msg, typename Rec>
grpc::Status Add(const DeviceCall& devices, AccessHandler& handler,
                 util::err::Status (AccessHandler::*add)(const Conn&, std::uint32_t, std::span<const Rec>),
                 std::uint32_t deviceID, const google::protobuf::RepeatedPtrField<Msg>& msgs,
                 util::err::Result<Rec> (*convert)(const Msg&)) {
  auto records = Convert(msgs, convert);
  if (!records) return DeviceCall::InvalidArgument(records.error());
  // The function captures records by reference and the span points into it, so it must run before
  // Add returns; it must not be kept for later.
  return devices.Run(deviceID, [&](const Conn& conn) {
    return (handler.*add)(conn, deviceID, std::span<const Rec>(*records));
  });
}

// The same records added to every connected device of the request.
template <typename Req, typename Resp, typename Msg, typename Rec>
grpc::Status AddMulti(const DeviceCall& devices, AccessHandler& handler,
                      proto::command::access::DeviceErrors (AccessHandler::*add)(const ConnTable&,
                                                                                 std::span<const Rec>),
                      const Req& req, Resp* resp, const google::protobuf::RepeatedPtrField<Msg>& msgs,
                      util::err::Result<Rec> (*convert)(const Msg&)) {
  // Converted once and shared by all devices: one bad record refuses the whole request, not just
  // one device's part of it.
  auto records = Convert(msgs, convert);
  if (!records) return DeviceCall::InvalidArgument(records.error());
  // The handler takes the whole connection table and returns errors by device, so Multi gets the
  // response as well, while Add reports through its status alone.
  return devices.Multi(req, resp, [&](const ConnTable& conns) {
    return (handler.*add)(conns, std::span<const Rec>(*records));
  });
}

}  // namespace

AccessImpl& GetAccessImpl() {
  // Built at the first call, and C++ makes that safe when several threads arrive together. Later
  // calls return the same instance, so the manager and the handler are fetched once.
  static DefaultAccessImpl instance(proto::device::GetManager(), proto::command::access::GetAccessHandler());
  return instance;
}

// ---------------------------------------------------------------- access groups

grpc::Status DefaultAccessImpl::GetList(const qnex::access::GetListRequest& req, qnex::access::GetListResponse* resp) {
  // The record type is deduced from both the handler method and the converter, so a pair that does
  // not match fails to compile.
  return List(devices, cmdHandler, &AccessHandler::Get, req.deviceid(), convertToAccessGroup, resp->mutable_groups());
}

grpc::Status DefaultAccessImpl::Add(const qnex::access::AddRequest& req, qnex::access::AddResponse*) {
  // The impl:: is needed: inside the class a plain Add names the member function and hides the
  // template. The response has no name because nothing is written to it; the status is the whole
  // answer.
  return impl::Add(devices, cmdHandler, &AccessHandler::Add, req.deviceid(), req.groups(), convertToVL2AccessGroup);
}

grpc::Status DefaultAccessImpl::AddMulti(const qnex::access::AddMultiRequest& req,
                                         qnex::access::AddMultiResponse* resp) {
  // Qualified for the same reason as in Add, since the class has an AddMulti too.
  return impl::AddMulti(devices, cmdHandler, &AccessHandler::AddMulti, req, resp, req.groups(),
                        convertToVL2AccessGroup);
}

grpc::Status DefaultAccessImpl::Delete(const qnex::access::DeleteRequest& req, qnex::access::DeleteResponse*) {
  // The ids go on as the request gives them: there is no conversion, and repeated ids are not
  // refused here as they are for added records.
  return devices.Run(req.deviceid(), cmdHandler, &AccessHandler::Delete, SpanOf(req.groupids()));
}

grpc::Status DefaultAccessImpl::DeleteMulti(const qnex::access::DeleteMultiRequest& req,
                                            qnex::access::DeleteMultiResponse* resp) {
  // This form of Multi takes the handler, its method and the arguments, so no lambda is needed;
  // the response is passed for the errors by device.
  return devices.Multi(req, resp, cmdHandler, &AccessHandler::DeleteMulti, SpanOf(req.groupids()));
}

grpc::Status DefaultAccessImpl::DeleteAll(const qnex::access::DeleteAllRequest& req,
                                          qnex::access::DeleteAllResponse*) {
  // A separate handler method without ids. An empty list given to Delete is not turned into this
  // call here.
  return devices.Run(req.deviceid(), cmdHandler, &AccessHandler::DeleteAll);
}

grpc::Status DefaultAccessImpl::DeleteAllMulti(const qnex::access::DeleteAllMultiRequest& req,
                                               qnex::access::DeleteAllMultiResponse* resp) {
  return devices.Multi(req, resp, cmdHandler, &AccessHandler::DeleteAllMulti);
}

// ---------------------------------------------------------------- access levels

grpc::Status DefaultAccessImpl::GetLevelList(const qnex::access::GetLevelListRequest& req,
                                             qnex::access::GetLevelListResponse* resp) {
  // The same path as GetList; only the handler method, the converter and the target field change.
  return List(devices, cmdHandler, &AccessHandler::GetLevel, req.deviceid(), convertToAccessLevel,
              resp->mutable_levels());
}

grpc::Status DefaultAccessImpl::AddLevel(const qnex::access::AddLevelRequest& req, qnex::access::AddLevelResponse*) {
  // The converter settles the record type, and with it the name a refusal uses: "Access level"
  // here.
  return impl::Add(devices, cmdHandler, &AccessHandler::AddLevel, req.deviceid(), req.levels(),
                   convertToVL2AccessLevel);
}

grpc::Status DefaultAccessImpl::AddLevelMulti(const qnex::access::AddLevelMultiRequest& req,
                                              qnex::access::AddLevelMultiResponse* resp) {
  return impl::AddMulti(devices, cmdHandler, &AccessHandler::AddLevelMulti, req, resp, req.levels(),
                        convertToVL2AccessLevel);
}

grpc::Status DefaultAccessImpl::DeleteLevel(const qnex::access::DeleteLevelRequest& req,
                                            qnex::access::DeleteLevelResponse*) {
  // These are level ids, not group ids; both kinds are passed as plain numbers, so the handler
  // method alone decides what is deleted.
  return devices.Run(req.deviceid(), cmdHandler, &AccessHandler::DeleteLevel, SpanOf(req.levelids()));
}

grpc::Status DefaultAccessImpl::DeleteLevelMulti(const qnex::access::DeleteLevelMultiRequest& req,
                                                 qnex::access::DeleteLevelMultiResponse* resp) {
  return devices.Multi(req, resp, cmdHandler, &AccessHandler::DeleteLevelMulti, SpanOf(req.levelids()));
}

grpc::Status DefaultAccessImpl::DeleteAllLevel(const qnex::access::DeleteAllLevelRequest& req,
                                               qnex::access::DeleteAllLevelResponse*) {
  return devices.Run(req.deviceid(), cmdHandler, &AccessHandler::DeleteAllLevel);
}

grpc::Status DefaultAccessImpl::DeleteAllLevelMulti(const qnex::access::DeleteAllLevelMultiRequest& req,
                                                    qnex::access::DeleteAllLevelMultiResponse* resp) {
  return devices.Multi(req, resp, cmdHandler, &AccessHandler::DeleteAllLevelMulti);
}

// ---------------------------------------------------------------- floor levels
// A floor index wider than the record's 16 bits would name another floor:
// such a request is refused before any device is contacted.

grpc::Status DefaultAccessImpl::GetFloorLevelList(const qnex::access::GetFloorLevelListRequest& req,
                                                  qnex::access::GetFloorLevelListResponse* resp) {
  // Reading needs no range check: a 16-bit index from the record fits the wider message field.
  return List(devices, cmdHandler, &AccessHandler::GetFloorLevel, req.deviceid(), convertToFloorLevel,
              resp->mutable_levels());
}

grpc::Status DefaultAccessImpl::AddFloorLevel(const qnex::access::AddFloorLevelRequest& req,
                                              qnex::access::AddFloorLevelResponse*) {
  // The check must stand before the conversion. A floor index of 65537 cut to 16 bits would become
  // 1, and the device would be given a valid but wrong floor.
  if (auto st = CheckFloorLevels(req.levels()); !st) return DeviceCall::InvalidArgument(st.error());
  return impl::Add(devices, cmdHandler, &AccessHandler::AddFloorLevel, req.deviceid(), req.levels(),
                   convertToVL2FloorLevel);
}

grpc::Status DefaultAccessImpl::AddFloorLevelMulti(const qnex::access::AddFloorLevelMultiRequest& req,
                                                   qnex::access::AddFloorLevelMultiResponse* resp) {
  // The same check as for one device; here it also keeps a wrong floor from reaching every device
  // in the request.
  if (auto st = CheckFloorLevels(req.levels()); !st) return DeviceCall::InvalidArgument(st.error());
  return impl::AddMulti(devices, cmdHandler, &AccessHandler::AddFloorLevelMulti, req, resp, req.levels(),
                        convertToVL2FloorLevel);
}

grpc::Status DefaultAccessImpl::DeleteFloorLevel(const qnex::access::DeleteFloorLevelRequest& req,
                                                 qnex::access::DeleteFloorLevelResponse*) {
  // Only level ids are sent, with no floor index among them, so CheckFloorLevels has no part here.
  return devices.Run(req.deviceid(), cmdHandler, &AccessHandler::DeleteFloorLevel, SpanOf(req.levelids()));
}

grpc::Status DefaultAccessImpl::DeleteFloorLevelMulti(const qnex::access::DeleteFloorLevelMultiRequest& req,
                                                      qnex::access::DeleteFloorLevelMultiResponse* resp) {
  return devices.Multi(req, resp, cmdHandler, &AccessHandler::DeleteFloorLevelMulti, SpanOf(req.levelids()));
}

grpc::Status DefaultAccessImpl::DeleteAllFloorLevel(const qnex::access::DeleteAllFloorLevelRequest& req,
                                                    qnex::access::DeleteAllFloorLevelResponse*) {
  return devices.Run(req.deviceid(), cmdHandler, &AccessHandler::DeleteAllFloorLevel);
}

grpc::Status DefaultAccessImpl::DeleteAllFloorLevelMulti(const qnex::access::DeleteAllFloorLevelMultiRequest& req,
                                                         qnex::access::DeleteAllFloorLevelMultiResponse* resp) {
  // Removes floor levels alone; access groups and access levels have their own DeleteAll methods
  // in the handler.
  return devices.Multi(req, resp, cmdHandler, &AccessHandler::DeleteAllFloorLevelMulti);
}

}  // namespace relvane::gateway::service::access::impl
