/*
 * Converts operators, an id with a level, between the API message and the device entry. OperatorID
 * holds the one rule for ids, and both the conversion and validateOperatorID go through it, so a
 * check made beforehand accepts the same ids as the conversion. The list form applies the single
 * conversion to its operators and compares the ids that the finished entries hold.
 */
#include "gateway/service/convert/operator.h"

#include "util/conv/text.h"

#include "gateway/service/checked.h"

namespace relvane::gateway::service::convert {

using proto::command::config::data::VL2Operator;

util::err::Result<VL2Operator> convertToVL2Operator(const qnex::auth::Operator& op) {
  VL2Operator rec;
  Checked in;
  // The id is checked with its own text, which leaves the id out.
  if (auto id = OperatorID(op.userid()))
    rec.UserID.Assign(*id);
  else
    in.Check(util::err::Fail(id.error()));
  in.Set(rec.Level, "level", op.level());
  return std::move(in).Finish(rec);
}

util::err::Result<std::vector<VL2Operator>> convertToVL2Operators(
    const google::protobuf::RepeatedPtrField<qnex::auth::Operator>& ops) {
  return RecordsOnce("Operator ID", ops, convertToVL2Operator, [](const VL2Operator& r) { return r.UserID.Held(); });
}

qnex::auth::Operator convertFromVL2Operator(const VL2Operator& rec) {
  qnex::auth::Operator op;
  op.set_userid(rec.UserID.Text());
  op.set_level(static_cast<qnex::auth::OperatorLevel>(rec.Level));
  return op;
}

// The result is a view, so the caller's text must outlive it.
util::err::Result<std::string_view> OperatorID(std::string_view userID) {
  return util::conv::FieldText("Operator ID", userID, VL2Operator::kUserIDSize, util::conv::FieldKind::kHiddenID);
}

util::err::Status validateOperatorID(std::string_view userID) {
  if (auto id = OperatorID(userID); !id) return util::err::Fail(id.error());
  return util::err::Ok();
}

}  // namespace relvane::gateway::service::convert
