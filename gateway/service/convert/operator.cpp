#include "gateway/service/convert/operator.h"

#include "util/conv/text.h"

#include "gateway/service/checked.h"

namespace relvane::gateway::service::convert {

using proto::command::config::data::VL2Operator;

util::err::Result<VL2Operator> convertToVL2Operator(const qnex::auth::Operator& op) {
  VL2Operator rec;
  Checked in;
  // The id is checked with its own text, which leaves the id out.
  in.Check(validateOperatorID(op.userid()));
  if (in.ok()) rec.UserID.SetText(op.userid());
  in.Set(rec.Level, "level", op.level());
  return std::move(in).Finish(rec);
}

qnex::auth::Operator convertFromVL2Operator(const VL2Operator& rec) {
  qnex::auth::Operator op;
  op.set_userid(rec.UserID.Text());
  op.set_level(static_cast<qnex::auth::OperatorLevel>(rec.Level));
  return op;
}

util::err::Status validateOperatorID(std::string_view userID) {
  const auto trimmed = util::conv::TrimUnicodeSpace(userID);
  if (trimmed.size() > VL2Operator::kUserIDSize) {
    return util::err::Fail(
        util::err::Errorf("Operator ID is too long: {} > {}", trimmed.size(), VL2Operator::kUserIDSize));
  }
  return util::err::Ok();
}

}  // namespace relvane::gateway::service::convert
