// Device operators.

#include "gateway/master/command/domains.h"

#include "gateway/service/operator/impl/operator.h"
#include "service/operator/operator.svc.pb.h"

namespace relvane::gateway::master::command::operator_ {

namespace {

constexpr Row kRows[] = {
    {"GetList", "Cannot get list"},
    {"Add", "Cannot add"},
    {"AddMulti", "Cannot add multi"},
    {"Delete", "Cannot delete"},
    {"DeleteMulti", "Cannot delete multi"},
    {"DeleteAll", "Cannot delete all"},
    {"DeleteAllMulti", "Cannot delete all multi"},
};

}  // namespace

Domain GetDomain() { return MakeDomain<qnex::operator_::OperatorCalls>(service::operator_::impl::GetOperatorImpl(), kRows); }

}  // namespace relvane::gateway::master::command::operator_
