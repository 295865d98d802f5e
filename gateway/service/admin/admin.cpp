/*
 * Answers the info call with values taken from the version header, and creates the shared instance
 * on the first call to GetAdminImpl.
 */
#include "gateway/service/admin/admin.h"

#include <string>

#include "gateway/version.h"

namespace relvane::gateway::service::admin {

grpc::Status DefaultAdminImpl::GetInfo(const qnex::admin::GetInfoRequest&, qnex::admin::GetInfoResponse* resp) {
  resp->set_version(std::string(kProduct));
  resp->set_builddate(std::string(BuildDate));
  return grpc::Status::OK;
}

DefaultAdminImpl& GetAdminImpl() {
  static DefaultAdminImpl instance;
  return instance;
}

}  // namespace relvane::gateway::service::admin
