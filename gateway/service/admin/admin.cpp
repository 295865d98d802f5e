#include "gateway/service/admin/admin.h"

#include <fmt/format.h>

namespace relvane::gateway::service::admin {

namespace {
std::string& buildDate() {
  static std::string date;
  return date;
}
}  // namespace

std::string ProductString() { return fmt::format("{} {}", kProductName, kVersion); }

void SetBuildDate(std::string date) { buildDate() = std::move(date); }
const std::string& BuildDate() { return buildDate(); }

grpc::Status adminServer::GetInfo(grpc::ServerContext*, const qnex::admin::GetInfoRequest*,
                                  qnex::admin::GetInfoResponse* resp) {
  resp->set_version(ProductString());
  resp->set_builddate(BuildDate());
  return grpc::Status::OK;
}

}  // namespace relvane::gateway::service::admin
