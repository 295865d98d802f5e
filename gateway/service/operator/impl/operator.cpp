/*
 * Answers the calls that list, add and delete the operators of one device or several. Adding and
 * deleting by id follow one path: the ids are checked, the request is turned into a vector, and a
 * span over that vector goes to the handler through devices. The Multi forms also pass the
 * response on, which the single writes leave untouched. Deleting all operators takes no ids and
 * skips the checks.
 */
#include "gateway/service/operator/impl/operator.h"

#include <string>
#include <vector>

#include "gateway/service/convert/operator.h"
#include "util/log/log.h"

namespace relvane::gateway::service::operator_::impl {

using proto::command::config::data::VL2Operator;
using proto::command::operator_::OperatorHandler;

namespace {

using Operators = google::protobuf::RepeatedPtrField<qnex::auth::Operator>;
using UserIDs = google::protobuf::RepeatedPtrField<std::string>;

// Every id must fit the record's field; the first that does not is refused.
util::err::Status CheckIDs(auto&& ids) {
  // An empty list passes, so a request without ids still reaches the handler.
  for (const std::string& id : ids) {
    if (auto st = convert::validateOperatorID(id); !st) {
      util::log::Error(st.error().Text());
      return st;
    }
  }
  return util::err::Ok();
}

util::err::Status CheckOperators(const Operators& ops) {
  std::vector<std::string> ids;
  // The ids are copied out so that CheckIDs can walk them like the id list of a delete. Nothing
  // else in an operator is looked at here.
  for (const auto& op : ops) ids.push_back(op.userid());
  return CheckIDs(ids);
}

// Can still fail after CheckOperators has passed, so callers test this result as well.
util::err::Result<std::vector<VL2Operator>> Entries(const Operators& ops) { return convert::convertToVL2Operators(ops); }

// The ids as the device holds them; every one passed CheckIDs.
std::vector<std::string> IDs(const UserIDs& ids) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(ids.size()));
  // Gives one output per input in the same order, repeats included: three ids in, three out.
  for (const auto& id : ids) out.emplace_back(convert::OperatorID(id).value_or(id));
  return out;
}

}  // namespace

OperatorImpl& GetOperatorImpl() {
  // The instance stores references to the manager and the handler, so both must outlive it.
  static DefaultOperatorImpl instance(proto::device::GetManager(), proto::command::operator_::GetOperatorHandler());
  return instance;
}

grpc::Status DefaultOperatorImpl::GetList(const qnex::operator_::GetListRequest& req,
                                          qnex::operator_::GetListResponse* resp) {
  auto ops = devices.Get(req.deviceid(), cmdHandler, &OperatorHandler::Get);
  if (!ops) return ops.error();
  // Entries are appended one by one, so the response keeps the order the handler returned.
  for (const auto& op : *ops) *resp->add_operators() = convert::convertFromVL2Operator(op);
  return grpc::Status::OK;
}

grpc::Status DefaultOperatorImpl::Add(const qnex::operator_::AddRequest& req, qnex::operator_::AddResponse*) {
  if (auto st = CheckOperators(req.operators()); !st) return DeviceCall::InvalidArgument(st.error());
  const auto entries = Entries(req.operators());
  if (!entries) return DeviceCall::InvalidArgument(entries.error());
  // The span only points into entries, which therefore has to stay a named local until Run
  // returns.
  return devices.Run(req.deviceid(), cmdHandler, &OperatorHandler::Add, std::span<const VL2Operator>(*entries));
}

grpc::Status DefaultOperatorImpl::AddMulti(const qnex::operator_::AddMultiRequest& req,
                                           qnex::operator_::AddMultiResponse* resp) {
  if (auto st = CheckOperators(req.operators()); !st) return DeviceCall::InvalidArgument(st.error());
  const auto entries = Entries(req.operators());
  if (!entries) return DeviceCall::InvalidArgument(entries.error());
  // Conversion happens once, however many devices the request names.
  return devices.Multi(req, resp, cmdHandler, &OperatorHandler::AddMulti, std::span<const VL2Operator>(*entries));
}

grpc::Status DefaultOperatorImpl::Delete(const qnex::operator_::DeleteRequest& req,
                                         qnex::operator_::DeleteResponse*) {
  if (auto st = CheckIDs(req.operatorids()); !st) return DeviceCall::InvalidArgument(st.error());
  const auto ids = IDs(req.operatorids());
  // The vector owns the strings that the span shows, so it must live through the call.
  return devices.Run(req.deviceid(), cmdHandler, &OperatorHandler::Delete, std::span<const std::string>(ids));
}

grpc::Status DefaultOperatorImpl::DeleteMulti(const qnex::operator_::DeleteMultiRequest& req,
                                              qnex::operator_::DeleteMultiResponse* resp) {
  if (auto st = CheckIDs(req.operatorids()); !st) return DeviceCall::InvalidArgument(st.error());
  const auto ids = IDs(req.operatorids());
  return devices.Multi(req, resp, cmdHandler, &OperatorHandler::DeleteMulti, std::span<const std::string>(ids));
}

grpc::Status DefaultOperatorImpl::DeleteAll(const qnex::operator_::DeleteAllRequest& req,
                                            qnex::operator_::DeleteAllResponse*) {
  // Only the device id is read from the request, so there is nothing to check or convert first.
  return devices.Run(req.deviceid(), cmdHandler, &OperatorHandler::DeleteAll);
}

grpc::Status DefaultOperatorImpl::DeleteAllMulti(const qnex::operator_::DeleteAllMultiRequest& req,
                                                 qnex::operator_::DeleteAllMultiResponse* resp) {
  // Multi takes the whole request, where Run takes a single device id.
  return devices.Multi(req, resp, cmdHandler, &OperatorHandler::DeleteAllMulti);
}

}  // namespace relvane::gateway::service::operator_::impl
