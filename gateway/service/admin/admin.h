#pragma once

#include <string>

#include <grpcpp/grpcpp.h>

#include "service/admin/admin.grpc.pb.h"

namespace relvane::gateway::service::admin {

inline constexpr const char* kProductName = "Q-NEX Device Gateway";
inline constexpr const char* kVersion = "V1.6.0";

// The name and the version joined by one space.
std::string ProductString();

// The build date the admin service reports; the entry point sets it before
// serving starts.
void SetBuildDate(std::string date);
const std::string& BuildDate();

// Answers itself: the gateway's version and build date.
class adminServer final : public qnex::admin::Admin::Service {
 public:
  grpc::Status GetInfo(grpc::ServerContext*, const qnex::admin::GetInfoRequest*,
                       qnex::admin::GetInfoResponse* resp) override;
};

}  // namespace relvane::gateway::service::admin
